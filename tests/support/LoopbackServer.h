#pragma once

#include "net/AsyncTCPSocket.h"
#include "net/EventLoop.h"
#include "protocol/HLSocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// An event loop on its own thread with a listener that turns every accepted connection into an
// HLSocket and records what reaches its callback. Tests drive the server side through
// onLoop(), which runs code on the loop thread, as the real server does.
class LoopbackServer {
public:
    struct Inbound {
        uint32_t typeWord;
        uint32_t taskNumber;
        std::vector<std::pair<uint16_t, std::string>> fields; // id and bytes, in order
    };

    explicit LoopbackServer(uint32_t maxSendQueue = BufferedSocket::kDefaultMaxSendQueue);
    ~LoopbackServer();

    uint16_t port() const { return mPort; }

    // Runs fn on the loop thread and waits for it.
    void onLoop(std::function<void()> fn);
    // The accepted connection number i (in accept order), waiting up to timeoutMs for it.
    HLSocket* connection(size_t i, int timeoutMs = 3000);
    // Waits until connection i has delivered at least n transactions; returns them all.
    std::vector<Inbound> waitForTransactions(size_t i, size_t n, int timeoutMs = 3000);
    // Waits until connection i has been closed on the server side.
    bool waitClosed(size_t i, int timeoutMs = 3000);
    // Sends a transaction from connection i on the loop thread.
    void sendFrom(size_t i, const HLPacket& transaction);

private:
    class Listener;
    struct Connection;
    void accepted(std::unique_ptr<HLSocket> socket);

    EventLoop mLoop;
    std::unique_ptr<Listener> mListener;
    uint16_t mPort = 0;
    uint32_t mMaxSendQueue;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<Connection>> mConnections;
    std::atomic<bool> mRunning{true};
    std::thread mThread;
};
