#pragma once

#include "transfers/TransferHost.h"

class HLClient;
class HLServer;

// The running server as the transfer engine sees it. Every operation is the server's own state
// or a session's, looked up by serial; none takes the server lock itself (the engine holds it
// where the contract says so).
class HLTransferHost : public TransferHost {
public:
    explicit HLTransferHost(HLServer& server) : mServer(server) {}

    std::recursive_mutex& serverLock() override;
    EventLoop& eventLoop() override;
    const ServerConfig& settings() override;
    TransferCoordinator& coordinator() override;
    const RatioStore& ratios() override;
    bool hasLoggedInUserAt(uint32_t address) override;
    std::optional<OwnerSubject> ownerSubject(uint64_t clientSerial) override;
    void disconnectForRatio(uint64_t clientSerial) override;
    bool announceUpload(uint64_t clientSerial, const std::string& localPath,
                        std::string_view itemName, uint64_t bytesPerSecond) override;

private:
    // The logged-in session with this serial, or null once it has gone. Under the server lock.
    HLClient* owner(uint64_t clientSerial);

    HLServer& mServer;
};
