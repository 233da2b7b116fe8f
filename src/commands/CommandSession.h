// The session a command line came from, as the chat commands see it.
#pragma once

#include <cstdint>
#include <string>

class HLPacket;

class CommandSession {
public:
    virtual ~CommandSession() = default;

    // The account login ("guest" for guests).
    virtual const std::string& login() const = 0;
    // The account's files root, as stored (relative to the current folder or absolute).
    virtual const std::string& filesRoot() const = 0;
    // Names the session for the life of the process, so that a late answer finds it or nobody.
    virtual uint64_t serial() const = 0;
    // Whether the session sends and reads its texts in UTF-8 (and sees item names in their
    // modern form).
    virtual bool takesUtf8() const = 0;
    // Queues transaction to this session. Under the server lock.
    virtual void send(const HLPacket& transaction) = 0;
};
