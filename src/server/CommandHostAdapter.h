#pragma once

#include "commands/CommandHost.h"

class HLServer;

// The running server as the chat commands see it. Every call but postToLoop and serverLock
// expects the server lock to be held already, as the commands always call them.
class CommandHostAdapter : public CommandHost {
public:
    explicit CommandHostAdapter(HLServer& server) : mServer(server) {}

    const ServerConfig& config() override;
    std::string transferCounts() override;
    const RatioStore& ratios() override;
    std::recursive_mutex& serverLock() override;
    void postToLoop(std::function<void()> task) override;
    void sendToSession(uint64_t serial, const HLPacket& transaction) override;
    void sendToSessionAsIs(uint64_t serial, const HLPacket& transaction) override;

private:
    HLServer& mServer;
};
