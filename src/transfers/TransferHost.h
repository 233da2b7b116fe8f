// What the transfer engine needs of the server that hosts it: the shared lock and loop, the
// settings and stores it reads, and the few things it does to the session a transfer belongs
// to. The hub implements it; the engine never sees a session itself, only its serial.
//
// Threads: unless an operation says otherwise, call it with the server lock held (transfer
// threads take it briefly, the loop thread holds it for its pass). None of them waits on a peer
// or a file; sends only queue.
#pragma once

#include "storage/Log.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class EventLoop;
class RatioStore;
class TransferCoordinator;
struct ServerConfig;

// A session's log subject held by value, so it outlives the lock it was read under.
struct OwnerSubject {
    std::string address;
    std::string login;
    std::string displayName;

    LogSubject view() const { return {address, login, displayName}; }
};

class TransferHost {
public:
    virtual ~TransferHost() = default;

    // The lock that guards every piece of shared state. Any thread, without it.
    virtual std::recursive_mutex& serverLock() = 0;
    // The loop the transfer port and the connections before their workers run belong to. Any
    // thread, without the lock (posting is the way another thread reaches the loop).
    virtual EventLoop& eventLoop() = 0;
    // The settings in force now (transfer caps, speeds, ratios on or off, file permissions).
    virtual const ServerConfig& settings() = 0;
    // The waiting records and the running and queued transfers.
    virtual TransferCoordinator& coordinator() = 0;
    // The credit files. Any thread, with or without the lock (they have locks of their own).
    virtual const RatioStore& ratios() = 0;

    // Whether a logged-in user is connected from this address (network byte order).
    virtual bool hasLoggedInUserAt(uint32_t address) = 0;

    // The operations on the session with this serial (TransferRecord::clientSerial); each one
    // does nothing once that session has gone or is not logged in.
    //
    // How the log names the session, or nullopt when it has gone.
    virtual std::optional<OwnerSubject> ownerSubject(uint64_t clientSerial) = 0;
    // The session's credit ran out: it is told so and its connection closes.
    virtual void disconnectForRatio(uint64_t clientSerial) = 0;
    // An upload by the session is complete at localPath: the board and the public chat hear of
    // it as their settings say. False when the session has gone (nothing is announced).
    virtual bool announceUpload(uint64_t clientSerial, const std::string& localPath,
                                std::string_view itemName, uint64_t bytesPerSecond) = 0;

protected:
    TransferHost() = default;
    TransferHost(const TransferHost&) = delete;
    TransferHost& operator=(const TransferHost&) = delete;
};
