#pragma once

class HLClient;
class HLPacket;

// Browsing and managing the shared files.
void handleGetFileList(HLClient& client, HLPacket& request);   // TranGetFileList
void handleDeleteFile(HLClient& client, HLPacket& request);    // TranDeleteFile
void handleNewFolder(HLClient& client, HLPacket& request);     // TranNewFolder
void handleGetFileInfo(HLClient& client, HLPacket& request);   // TranGetFileInfo
void handleSetFileInfo(HLClient& client, HLPacket& request);   // TranSetFileInfo
void handleMoveFile(HLClient& client, HLPacket& request);      // TranMoveFile
void handleMakeFileAlias(HLClient& client, HLPacket& request); // TranMakeFileAlias
