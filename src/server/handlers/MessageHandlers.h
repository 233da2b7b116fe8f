#pragma once

class HLClient;
class HLPacket;

// Private messages and broadcasts.
void handleSendMessage(HLClient& client, HLPacket& request); // TranSendMessage
void handleBroadcast(HLClient& client, HLPacket& request);   // TranBroadcast
