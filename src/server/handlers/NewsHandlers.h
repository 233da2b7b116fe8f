#pragma once

class HLClient;
class HLPacket;

// The message board.
void handleGetNews(HLClient& client, HLPacket& request);  // TranGetNews
void handlePostNews(HLClient& client, HLPacket& request); // TranPostNews
