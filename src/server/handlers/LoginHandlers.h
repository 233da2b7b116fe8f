#pragma once

class HLClient;
class HLPacket;

// Login and the user list.
void handleLogin(HLClient& client, HLPacket& request); // TranLogin
// Name and icon, and for modern clients the options and the automatic response, announced to
// everyone with the refusals among the flags.
void handleSetUserInfo(HLClient& client, HLPacket& request); // TranSetUserInfo
// The agreement answer: for modern clients name, icon and options as TranSetUserInfo, then an
// empty reply; old clients get nothing.
void handleAgreed(HLClient& client, HLPacket& request);      // TranAgreed
void handleGetUserList(HLClient& client, HLPacket& request); // TranGetUserList
void handleGetUserInfo(HLClient& client, HLPacket& request); // TranGetUserInfo
