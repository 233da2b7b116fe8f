#pragma once

#include "net/TCPSocket.h"

#include <atomic>
#include <cstdint>

class EventLoop;

// A non-blocking socket served by an EventLoop. The loop watches it for reading while it is
// active and for writing while writePending is set, and calls the event handlers below on the
// loop thread. close() never destroys the object: its owner does that later, outside dispatch.
//
// A connection that carries TLS (startTls) first completes its handshake: the loop drives it
// with the socket's readiness (continueTlsHandshake) and calls onReadable and onWritable only
// once it is done, so the handlers see plaintext only. A failed handshake closes the socket.
//
// Once registered, the socket belongs to the loop thread: every operation below (close,
// shutdown, write, the interest changes) runs there. Other threads hand their work to the loop
// (EventLoop::post); the flags are atomic only so that they may read them.
class AsyncTCPSocket : public TCPSocket {
public:
    AsyncTCPSocket() = default;
    // An accepted connection: connected and active, not yet registered with a loop.
    AsyncTCPSocket(int handle, const sockaddr_in& peerAddress);
    // Shuts down, leaves the loop, then closes (running this level's onClosed).
    ~AsyncTCPSocket() override;

    // Closes the handle and runs onClosed; the socket stays registered, inactive.
    void close() override;
    // Shuts the connection down and leaves the loop.
    void shutdown() override;
    // Switching to blocking mode first leaves the loop.
    bool setNonBlocking(bool on) override;
    // Starts a non-blocking connect; the loop reports the outcome with onConnected or onClosed.
    void connect(uint32_t address, uint16_t port) override;
    // Binds and switches to non-blocking mode.
    void bind(uint16_t port, uint32_t address = 0) override;
    // Listens and becomes active, so the loop reports pending connections (onAcceptReady).
    void listen(int backlog) override;

    // Sends what the socket takes now and returns that count; 0 at once while writePending is
    // set or a TLS handshake is under way. Whatever is not sent sets writePending (not during
    // the handshake: see onTlsEstablished). Errors other than would-block throw.
    virtual uint32_t write(const void* bytes, uint32_t length);

    // Advances a TLS handshake under way as far as the socket allows now: waits for
    // writability when the library has bytes to send, closes the socket when the handshake
    // fails, and runs onTlsEstablished once it is done. Loop thread.
    void continueTlsHandshake();

    virtual void onConnected() {}
    virtual void onAcceptReady() {}
    virtual void onReadable() {}
    virtual void onWritable() {}
    virtual void onClosed() {}
    // The TLS handshake has completed; plaintext may flow.
    virtual void onTlsEstablished() {}
    // Runs before the loop waits, once after each requestFlush.
    virtual void onFlush() {}
    // The same flush when the loop spreads its writes over several threads (see
    // EventLoop::setFlushThreads), in three steps. onFlushPrepare runs on the loop thread, does
    // what only that thread may do and returns true when queued output waits to be sent; then
    // onFlushWrite runs on one of the flush threads while the loop holds the output lock: it may
    // only send this socket's queued output and note what happened, never close, change the
    // interest or throw; onFlushDone runs on the loop thread afterwards and acts on that note.
    // The defaults do the whole flush in onFlushPrepare.
    virtual bool onFlushPrepare() {
        onFlush();
        return false;
    }
    virtual void onFlushWrite() noexcept {}
    virtual void onFlushDone() {}
    // True when writability only means "send what is queued": the loop then hands the socket
    // to the spread flush instead of calling onWritable on its own thread.
    virtual bool flushesWhenWritable() const noexcept { return false; }

    bool isActive() const noexcept { return mActive.load(std::memory_order_relaxed); }
    bool isWritePending() const noexcept { return mWritePending.load(std::memory_order_relaxed); }
    EventLoop* loop() const noexcept { return mLoop; }

protected:
    void setActive(bool on);
    void setWritePending(bool on);

private:
    friend class EventLoop;
    void syncInterest();

    EventLoop* mLoop = nullptr;
    // Written on the loop thread; other threads may read them.
    std::atomic<bool> mActive{false};
    std::atomic<bool> mWritePending{false};
    // Bookkeeping of the loop: events registered with the poller, and the slot of this socket
    // in the ready set of the pass being dispatched (-1 when none).
    uint32_t mInterest = 0;
    int32_t mReadyIndex = -1;
    // Slot in the loop's flush list, -1 when none. Changed under the loop's flush lock; atomic
    // so that a request for a socket already listed needs no lock.
    std::atomic<int32_t> mFlushIndex{-1};
    int32_t mSpreadIndex = -1; // slot in the loop's spread set, -1 when none
};
