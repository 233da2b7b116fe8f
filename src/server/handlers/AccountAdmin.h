#pragma once

class HLClient;
class HLPacket;

// Account administration from a client.
void handleListAccounts(HLClient& client, HLPacket& request);   // TranListAccounts
void handleUpdateAccounts(HLClient& client, HLPacket& request); // TranUpdateAccounts
void handleNewAccount(HLClient& client, HLPacket& request);     // TranNewAccount
void handleDeleteAccount(HLClient& client, HLPacket& request);  // TranDeleteAccount
void handleGetAccount(HLClient& client, HLPacket& request);     // TranGetAccount
void handleSetAccount(HLClient& client, HLPacket& request);     // TranSetAccount
