#pragma once

#include "net/BufferedSocket.h"
#include "protocol/HLPacket.h"

#include <cstdint>
#include <mutex>

// Receiver of what happens on one Hotline connection.
class HLSocketCallback {
public:
    virtual ~HLSocketCallback() = default;
    // One complete inbound transaction; valid only during the call.
    virtual void onTransaction(HLPacket& transaction) = 0;
    // The connection has been closed.
    virtual void onConnectionClosed() = 0;
};

// The connection of one Hotline client on the main port: answers the handshake, cuts the byte
// stream into transactions for its callback and sends the server's transactions, numbering the
// ones the server starts itself.
//
// Threads: reading, framing, writing and closing run on the loop thread; those that touch the
// output buffer hold the server lock. Any thread holding the server lock may send(): the bytes
// are queued for the loop's next flush, and a cut-off for passing the send-queue cap is carried
// out there too. Nothing else may be called from another thread: hand it to the loop.
class HLSocket : public BufferedSocket {
public:
    static constexpr uint32_t kHandshakeSize = 12;
    static constexpr uint32_t kHeaderSize = 20;
    // Data parts longer than this close the connection, unless setMaxDataSize raised it.
    static constexpr uint32_t kMaxDataSize = 65534;
    // Bytes of one client a pass reads: a few dozen requests. A client that sends more waits
    // for the next pass, so the work one pass queues (a chat line becomes a write to every
    // listener) stays bounded however far the senders are ahead.
    static constexpr uint32_t kMaxReadPerPass = 8192;

    HLSocket(int handle, const sockaddr_in& peerAddress);

    void setCallback(HLSocketCallback* callback) noexcept { mCallback = callback; }

    // Encodes the transaction into the output buffer; it leaves before the event loop next
    // waits, together with everything else queued for this connection meanwhile (at once when
    // the socket has no loop). A transaction that is not a reply gets the next number of this
    // connection's task counter. Send errors are swallowed: a broken connection shows up on
    // the reading side. Output that would pass the send-queue cap (or 4 GiB) cuts the connection
    // off instead, on the loop thread. Call with the server lock held, from any thread.
    void send(const HLPacket& transaction);
    // Sends an already encoded transaction (header and data part), numbering it like send():
    // one encoding serves every connection a transaction goes to.
    void sendEncoded(const uint8_t* bytes, uint32_t size);

    // The framing: handshake, then header and data part, repeated.
    void onData() override;
    // Flushes under the server lock, since other threads send while they hold it.
    void onWritable() override;
    // Empties the buffers, then tells the callback.
    void onClosed() override;
    // Writes what the connection queued during the pass (or carries out a pending cut-off),
    // under the server lock.
    void onFlush() override;
    // Sends what is queued (as far as the socket takes it at once), then closes: a notice
    // queued just before a disconnect still reaches the peer. Takes the server lock; call on
    // the loop thread.
    void close() override;

    // Data parts up to size bytes are read from now on (a modern client's larger requests).
    void setMaxDataSize(uint32_t size) noexcept { mMaxDataSize = size; }

    bool handshakeDone() const noexcept { return mHandshakeDone; }
    uint32_t taskCounter() const noexcept { return mTaskCounter; }
    // Server-started transactions from now on are numbered from first on (clients of 1.5 and
    // later take task 0 for "no task"). Call before the first one is sent.
    void numberTasksFrom(uint32_t first) noexcept {
        if (mTaskCounter < first)
            mTaskCounter = first;
    }

    // The lock that guards the output buffers of all connections (the server lock).
    static void setServerLock(std::recursive_mutex* lock) noexcept { sServerLock = lock; }

private:
    // One framing step; returns false when the buffered bytes are used up or the connection
    // closed.
    bool frameOne();
    // Enforces the send-queue cap, then has the output written.
    void flushQueued();
    // Writes the output buffer unless the socket waits for writability; errors are swallowed.
    void writeQueued() noexcept;
    // Holds the server lock when there is one.
    static std::unique_lock<std::recursive_mutex> lockServer();

    HLPacket mInbound; // reused for every transaction read on this connection
    HLSocketCallback* mCallback = nullptr;
    uint32_t mTaskCounter = 0;
    uint32_t mMaxDataSize = kMaxDataSize;
    uint32_t mDataSize = 0; // of the transaction whose header has been read
    bool mHandshakeDone = false;
    bool mExpectingHeader = true;

    static std::recursive_mutex* sServerLock;
};
