// What the chat commands need of the running server, declared here so that the commands never
// reach into the hub: the settings, the transfer counts, the ratios, the server lock, and the
// loop that a `/find` answer goes back through.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class HLPacket;
class RatioStore;
struct ServerConfig;

class CommandHost {
public:
    virtual ~CommandHost() = default;

    // The settings the commands read (command_check, guest_command_check, use_rate, the files
    // folder). Under the server lock.
    virtual const ServerConfig& config() = 0;
    // The transfer coordinator's counts, "download : 1 / upload : 0". Under the server lock.
    virtual std::string transferCounts() = 0;
    // The ratio store; its credit files are read under the server lock.
    virtual const RatioStore& ratios() = 0;
    virtual std::recursive_mutex& serverLock() = 0;
    // Runs task on the loop thread after the current pass. From any thread, with or without
    // the server lock.
    virtual void postToLoop(std::function<void()> task) = 0;
    // Sends transaction to the session with this serial when it is still listed and connected;
    // otherwise drops it. Under the server lock, on the loop thread.
    virtual void sendToSession(uint64_t serial, const HLPacket& transaction) = 0;
    // Likewise, for a transaction already built in the form that session takes.
    virtual void sendToSessionAsIs(uint64_t serial, const HLPacket& transaction) = 0;
};
