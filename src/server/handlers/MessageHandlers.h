#pragma once

class HLClient;
class HLPacket;

// Private messages and broadcasts.
// A message needs the send-messages privilege. One to a user who refuses messages is not
// delivered: the sender gets an empty reply and a notice from that user. A user's automatic
// response follows a delivered message to each sender at most once per interval.
void handleSendMessage(HLClient& client, HLPacket& request); // TranSendMessage
void handleBroadcast(HLClient& client, HLPacket& request);   // TranBroadcast
