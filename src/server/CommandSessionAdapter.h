#pragma once

#include "commands/CommandSession.h"

class HLClient;

// One client session as the chat commands see it, for the length of one command line.
class CommandSessionAdapter : public CommandSession {
public:
    explicit CommandSessionAdapter(HLClient& client) : mClient(client) {}

    const std::string& login() const override;
    const std::string& filesRoot() const override;
    uint64_t serial() const override;
    bool takesUtf8() const override;
    void send(const HLPacket& transaction) override;

private:
    HLClient& mClient;
};
