#pragma once

#include "net/AsyncTCPSocket.h"
#include "net/EventLoop.h"
#include "protocol/HLSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The protocol server: its own socket is the main listener; it owns the event loop and every
// connection, and runs the server loop on the thread that calls run().
class HLServer : public AsyncTCPSocket {
public:
    explicit HLServer(uint16_t port);
    ~HLServer() override;

    // Listens on the port and serves until stop(). A port in use throws socket_error.
    void run();
    // Ends run() after the current pass. Safe from any thread.
    void stop();
    bool isRunning() const noexcept { return mRunning.load(); }

    void onAcceptReady() override;

    std::recursive_mutex& serverLock() noexcept { return mServerLock; }

private:
    void sweep();

    uint16_t mPort;
    std::atomic<bool> mRunning{false};
    EventLoop mLoop;
    std::recursive_mutex mServerLock;
    std::vector<std::unique_ptr<HLSocket>> mClients; // in accept order
};
