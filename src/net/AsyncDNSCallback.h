#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Receiver of the answers of the lookup service (see AsyncDNS.h). Answers arrive on the lookup
// thread while it holds the server lock, or at once on the caller's thread for numeric names.
// On the lookup thread an answer must leave sockets alone and hand such work to the loop.
class AsyncDNSCallback {
public:
    AsyncDNSCallback() = default;
    AsyncDNSCallback(const AsyncDNSCallback&) = delete;
    AsyncDNSCallback& operator=(const AsyncDNSCallback&) = delete;

    // Removes this object's waiting requests and cancels the one being served for it, so that
    // no answer reaches the object once the destructor has run.
    virtual ~AsyncDNSCallback();

    // Answer to a forward lookup: the IPv4 address in network byte order, or none on failure.
    virtual void hostResolved(const std::string& hostName, std::optional<uint32_t> address) {
        (void)hostName;
        (void)address;
    }

    // Answer to a reverse lookup: hostName is empty when no name was found.
    virtual void addressResolved(const std::string& addressText, const std::string& hostName) {
        (void)addressText;
        (void)hostName;
    }
};
