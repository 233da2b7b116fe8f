#pragma once

#include "net/AsyncTCPSocket.h"
#include "net/DynamicBuffer.h"

#include <atomic>
#include <cstdint>

// A connection with an input and an output buffer: it reads everything that arrives and hands
// it to onData, and queues what the socket does not take at once until it becomes writable.
//
// Threads: the input buffer belongs to the loop thread. The output buffer may be appended to by
// other threads, under the lock its owner guards it with (the server lock for HLSocket); the
// socket itself is only written, closed or cut off on the loop thread (see cutOff).
class BufferedSocket : public AsyncTCPSocket {
public:
    // Far above any legitimate reply or chat backlog.
    static constexpr uint32_t kDefaultMaxSendQueue = 16u * 1024 * 1024;

    using AsyncTCPSocket::AsyncTCPSocket;
    ~BufferedSocket() override;

    // Sends what the socket takes now and queues the rest. A socket_error from the send
    // propagates. A connection whose queue passes the cap is cut off (see sendQueueOverflowed).
    // Writes to the socket: call on the loop thread.
    void writeBuffered(const void* bytes, uint32_t length);

    // Reads what is available (up to the per-pass limit) into the input buffer, then calls
    // onData. Over TLS the limit counts plaintext, and what the library already holds is
    // always taken (no readiness would report it again).
    void onReadable() override;
    // Sends what was queued during the TLS handshake and reads what came with its end.
    void onTlsEstablished() override;
    // Flushes the output buffer; a send error shuts the connection down and closes it.
    void onWritable() override;
    // Empties both buffers.
    void onClosed() override;
    // Carries out a cut-off asked for on another thread.
    void onFlush() override;
    // The spread flush: the cut-off on the loop thread, one send of the queued output on a
    // flush thread, and back on the loop thread a short send turned into writePending, a
    // failed one into a shut-down and close (as onWritable does).
    bool onFlushPrepare() override;
    void onFlushWrite() noexcept override;
    void onFlushDone() override;
    bool flushesWhenWritable() const noexcept override { return !tlsHandshaking(); }
    // New bytes are in the input buffer; they stay there until consumed.
    virtual void onData() {}

    DynamicBuffer& inputBuffer() noexcept { return mInput; }
    DynamicBuffer& outputBuffer() noexcept { return mOutput; }

    // Caps the unsent output of this connection; 0 stands for kDefaultMaxSendQueue. There is
    // always a cap: the buffer's sizes are 32-bit.
    void setMaxSendQueue(uint32_t bytes) noexcept {
        mMaxSendQueue = bytes != 0 ? bytes : kDefaultMaxSendQueue;
    }
    // Caps the bytes one pass reads (0: no cap). What is left stays with the kernel, which
    // reports the socket readable again in the next pass: a peer that sends faster than the
    // server can act on it is held back by TCP instead of queueing its work in the server,
    // and every other connection gets its turn in between.
    void setMaxReadPerPass(uint32_t bytes) noexcept { mMaxReadPerPass = bytes; }

    // True once the connection was (or is about to be) cut off because a peer that does not
    // read let its unsent output pass the cap.
    bool sendQueueOverflowed() const noexcept { return mSendQueueOverflowed.load(); }
    // True while a cut-off waits for the loop thread; nothing more is queued meanwhile.
    bool cutOffPending() const noexcept { return mCutOffPending.load(); }

protected:
    // Sends as much of the output buffer as the socket takes and drops what went out. Errors
    // propagate.
    void flushOutput();
    // Cuts the connection off when its unsent output passes the cap; returns false then.
    bool checkSendQueue();
    // The output would pass the cap (or 4 GiB): marks the overflow and cuts the connection off.
    void sendQueueOverflow();
    // Shuts the connection down and closes it. On the loop thread (or without a loop) that
    // happens at once; any other thread hands it to the loop's next flush, so a sender never
    // closes a socket the loop thread may be reading.
    void cutOff();

    // The read of a TLS connection (see onReadable).
    void readTls();

    DynamicBuffer mOutput;
    DynamicBuffer mInput;

private:
    uint32_t mMaxSendQueue = kDefaultMaxSendQueue;
    uint32_t mMaxReadPerPass = 0;
    uint32_t mFlushSent = 0;     // bytes the spread send took, consumed on the loop thread
    bool mFlushWasShort = false; // the spread send left output behind
    bool mFlushFailed = false;   // the spread send failed: the connection is broken
    std::atomic<bool> mSendQueueOverflowed{false};
    std::atomic<bool> mCutOffPending{false};
};
