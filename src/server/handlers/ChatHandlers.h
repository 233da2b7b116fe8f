#pragma once

class HLClient;
class HLPacket;

// Public and private chat. An invitation to a user who refuses private chat is not passed on;
// the inviter gets a notice from that user (a new room is still made).
void handleChatSend(HLClient& client, HLPacket& request);         // TranChatSend
void handleInviteNewChat(HLClient& client, HLPacket& request);    // TranInviteNewChat
void handleInviteToChat(HLClient& client, HLPacket& request);     // TranInviteToChat
void handleRejectChatInvite(HLClient& client, HLPacket& request); // TranRejectChatInvite
void handleJoinChat(HLClient& client, HLPacket& request);         // TranJoinChat
void handleLeaveChat(HLClient& client, HLPacket& request);        // TranLeaveChat
void handleSetChatSubject(HLClient& client, HLPacket& request);   // TranSetChatSubject
