#pragma once

class HLClient;
class HLPacket;

// Login and the user list.
void handleLogin(HLClient& client, HLPacket& request);       // TranLogin
void handleSetUserInfo(HLClient& client, HLPacket& request); // TranSetUserInfo
void handleGetUserList(HLClient& client, HLPacket& request); // TranGetUserList
void handleGetUserInfo(HLClient& client, HLPacket& request); // TranGetUserInfo
