#pragma once

#include "net/AsyncTCPSocket.h"
#include "net/DynamicBuffer.h"

#include <cstdint>

// A connection with an input and an output buffer: it reads everything that arrives and hands
// it to onData, and queues what the socket does not take at once until it becomes writable.
class BufferedSocket : public AsyncTCPSocket {
public:
    // Far above any legitimate reply or chat backlog.
    static constexpr uint32_t kDefaultMaxSendQueue = 16u * 1024 * 1024;

    using AsyncTCPSocket::AsyncTCPSocket;
    ~BufferedSocket() override;

    // Sends what the socket takes now and queues the rest. A socket_error from the send
    // propagates. A connection whose queue passes the cap is closed (see sendQueueOverflowed).
    void writeBuffered(const void* bytes, uint32_t length);

    // Reads every available byte into the input buffer, then calls onData.
    void onReadable() override;
    // Flushes the output buffer; a send error shuts the connection down and closes it.
    void onWritable() override;
    // Empties both buffers.
    void onClosed() override;
    // New bytes are in the input buffer; they stay there until consumed.
    virtual void onData() {}

    DynamicBuffer& inputBuffer() noexcept { return mInput; }
    DynamicBuffer& outputBuffer() noexcept { return mOutput; }

    // Caps the unsent output of this connection (0 = no cap).
    void setMaxSendQueue(uint32_t bytes) noexcept { mMaxSendQueue = bytes; }
    // True once the connection was closed because a peer that does not read let its unsent
    // output pass the cap.
    bool sendQueueOverflowed() const noexcept { return mSendQueueOverflowed; }

protected:
    // Sends as much of the output buffer as the socket takes and drops what went out. Errors
    // propagate.
    void flushOutput();
    // Closes the connection when its unsent output passes the cap; returns false then.
    bool checkSendQueue();

    DynamicBuffer mOutput;
    DynamicBuffer mInput;

private:
    uint32_t mMaxSendQueue = kDefaultMaxSendQueue;
    bool mSendQueueOverflowed = false;
};
