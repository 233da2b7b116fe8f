/*
 * Frames one client's byte stream into transactions and queues those going out. onData drives
 * frameOne through handshake, header and data, and each finished transaction goes to the callback.
 * send and sendEncoded append to the output buffer, which is written when the loop calls onFlush,
 * or at once without a loop. They take no lock themselves, while the paths that write or close
 * take the shared server lock.
 */
#include "protocol/HLSocket.h"

#include "net/EventLoop.h"
#include "net/SocketError.h"
#include "protocol/HLProtocol.h"

#include <cstring>
#include <stdexcept>

namespace {
constexpr uint8_t kClientHandshake[HLSocket::kHandshakeSize] = {'T', 'R', 'T', 'P', 'H', 'O',
                                                                'T', 'L', 0,   1,   0,   2};
constexpr uint8_t kServerHandshake[8] = {'T', 'R', 'T', 'P', 0, 0, 0, 0};
} // namespace

std::recursive_mutex* HLSocket::sServerLock = nullptr;

std::unique_lock<std::recursive_mutex> HLSocket::lockServer() {
    // With no server lock set, the returned lock owns nothing and callers simply proceed unlocked.
    return sServerLock ? std::unique_lock(*sServerLock) : std::unique_lock<std::recursive_mutex>();
}

HLSocket::HLSocket(int handle, const sockaddr_in& peerAddress)
    : BufferedSocket(handle, peerAddress) {
    setMaxReadPerPass(kMaxReadPerPass);
}

void HLSocket::send(const HLPacket& transaction) {
    if (!isConnected() || cutOffPending())
        return;
    uint32_t size = transaction.encodedSize();
    uint8_t* out;
    try {
        out = mOutput.extend(size);
    } catch (const std::length_error&) {
        sendQueueOverflow();
        return;
    }
    // Replies keep 0 here, so encode writes the packet's own number, the one copied from the
    // request. Other transactions take the next counter value, and replies don't advance it.
    uint32_t taskNumber = 0;
    if (transaction.typeWord() != kReplyTypeWord)
        taskNumber = mTaskCounter++;
    transaction.encode(out, size, taskNumber);
    flushQueued();
}

void HLSocket::sendEncoded(const uint8_t* bytes, uint32_t size) {
    // Anything shorter than a header is dropped, since the type word and task number are accessed
    // at fixed places below.
    if (!isConnected() || cutOffPending() || size < kHeaderSize)
        return;
    uint8_t* header;
    try {
        header = mOutput.extend(size);
    } catch (const std::length_error&) {
        sendQueueOverflow();
        return;
    }
    // The number is patched into the queued copy, so the caller's bytes stay unchanged and can be
    // sent to further connections.
    std::memcpy(header, bytes, size);
    uint32_t typeWord = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | header[3];
    if (typeWord != kReplyTypeWord) {
        // Same numbering as send(): a counter of 0 leaves the transaction's own number.
        uint32_t taskNumber = mTaskCounter++;
        if (taskNumber != 0) {
            uint8_t* task = header + HLPacket::kTaskNumberOffset;
            task[0] = static_cast<uint8_t>(taskNumber >> 24);
            task[1] = static_cast<uint8_t>(taskNumber >> 16);
            task[2] = static_cast<uint8_t>(taskNumber >> 8);
            task[3] = static_cast<uint8_t>(taskNumber);
        }
    }
    flushQueued();
}

void HLSocket::flushQueued() {
    if (!checkSendQueue())
        return;
    // With a loop, the write waits for onFlush, so transactions queued before then can go out
    // together.
    if (EventLoop* l = loop())
        l->requestFlush(this);
    else
        writeQueued();
}

void HLSocket::writeQueued() noexcept {
    if (!isConnected() || isWritePending() || mOutput.empty())
        return;
    try {
        flushOutput();
    } catch (const socket_error&) {
        // What did not go out stays queued; the reading side will find the broken connection.
    }
}

void HLSocket::onFlush() {
    auto lock = lockServer();
    BufferedSocket::onFlush();
    writeQueued();
}

void HLSocket::close() {
    // The loop thread closes without holding the server lock (a peer that left, a broken
    // framing), while other threads append to the output under it.
    auto lock = lockServer();
    // Gives output still queued, such as a last reply, a chance to leave before the connection
    // closes. writeQueued swallows socket errors, so they can't prevent the close.
    writeQueued();
    BufferedSocket::close();
}

void HLSocket::onData() {
    // One read may bring several transactions, so framing repeats until bytes run short or the
    // connection has closed.
    while (frameOne()) {
    }
}

bool HLSocket::frameOne() {
    if (mInput.empty())
        return false;
    if (!mHandshakeDone) {
        if (mInput.size() < kHandshakeSize)
            return false;
        if (std::memcmp(mInput.bytes(), kClientHandshake, kHandshakeSize) != 0) {
            close();
            return false;
        }
        mHandshakeDone = true;
        mExpectingHeader = true;
        mInput.consume(kHandshakeSize);
        {
            auto lock = lockServer(); // the output buffer is shared
            writeBuffered(kServerHandshake, sizeof kServerHandshake);
        }
        return isConnected();
    }
    if (mExpectingHeader) {
        if (mInput.size() < kHeaderSize)
            return false;
        HLHeaderSizes sizes = mInbound.decodeHeader(mInput.bytes());
        // The size is checked before waiting for the data, so an oversized transaction is refused
        // on its header alone.
        if (mInbound.typeWord() == 0 || sizes.totalSize != sizes.dataSize ||
            sizes.dataSize > mMaxDataSize) {
            close();
            return false;
        }
        mDataSize = sizes.dataSize;
        mExpectingHeader = false;
        return true;
    }
    // The header was decoded but not consumed, so it still stands before the data: with 8 data
    // bytes, 28 must have arrived.
    if (mInput.size() < kHeaderSize + mDataSize)
        return false;
    // A malformed field list still delivers the fields before the fault.
    mInbound.decodeFields(mInput.bytes() + kHeaderSize, mDataSize);
    // The input is consumed and the state set for the next header before the callback runs;
    // mInbound holds its own copy of the fields.
    mInput.consume(kHeaderSize + mDataSize);
    mExpectingHeader = true;
    if (mCallback)
        mCallback->onTransaction(mInbound);
    // Field views the callback took from the transaction become invalid here.
    mInbound.reset();
    // The callback may have closed the connection, in which case framing must stop.
    return isConnected();
}

void HLSocket::onWritable() {
    // Writing drains the output buffer that other threads append to under this lock.
    auto lock = lockServer();
    BufferedSocket::onWritable();
}

void HLSocket::onClosed() {
    BufferedSocket::onClosed();
    if (mCallback)
        mCallback->onConnectionClosed();
}
