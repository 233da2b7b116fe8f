#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HLClient;
class HLPacket;
class HLServer;

// Requests for transfers: each accepted one waits under a reference number for its connection
// on the transfer port.
void handleDownloadFile(HLClient& client, HLPacket& request);   // TranDownloadFile
void handleUploadFile(HLClient& client, HLPacket& request);     // TranUploadFile
void handleDownloadFolder(HLClient& client, HLPacket& request); // TranDownloadFolder
void handleUploadFolder(HLClient& client, HLPacket& request);   // TranUploadFolder
void handleDownloadBanner(HLClient& client, HLPacket& request); // TranDownloadBanner

// After a complete upload by uploader: when up_chat_check is on, the file is outside every drop
// box and the uploader may chat, tells every reader of the public chat what arrived and how
// fast. Under the server lock, any thread.
void sendUploadChatNotice(HLServer& server, HLClient& uploader, const std::string& localPath,
                          std::string_view itemName, uint64_t bytesPerSecond);
