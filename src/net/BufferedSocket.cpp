#include "net/BufferedSocket.h"

#include "net/EventLoop.h"
#include "net/SocketError.h"

#include <cerrno>
#include <stdexcept>

BufferedSocket::~BufferedSocket() {
    BufferedSocket::shutdown();
    BufferedSocket::close();
}

void BufferedSocket::writeBuffered(const void* bytes, uint32_t length) {
    if (cutOffPending())
        return;
    try {
        if (isWritePending() || !mOutput.empty()) {
            mOutput.append(bytes, length);
        } else {
            uint32_t sent = write(bytes, length);
            mOutput.append(static_cast<const uint8_t*>(bytes) + sent, length - sent);
        }
    } catch (const std::length_error&) {
        sendQueueOverflow();
        return;
    }
    checkSendQueue();
}

void BufferedSocket::flushOutput() {
    if (mOutput.empty())
        return;
    uint32_t sent = write(mOutput.bytes(), mOutput.size());
    mOutput.consume(sent);
}

bool BufferedSocket::checkSendQueue() {
    if (mOutput.size() <= mMaxSendQueue)
        return true;
    sendQueueOverflow();
    return false;
}

void BufferedSocket::sendQueueOverflow() {
    mSendQueueOverflowed = true;
    cutOff();
}

void BufferedSocket::cutOff() {
    EventLoop* l = loop();
    if (l && !l->isLoopThread()) {
        if (!mCutOffPending.exchange(true))
            l->requestFlush(this);
        return;
    }
    mCutOffPending = false;
    shutdown();
    close();
}

void BufferedSocket::onFlush() {
    if (mCutOffPending)
        cutOff();
}

bool BufferedSocket::onFlushPrepare() {
    BufferedSocket::onFlush(); // the cut-off only: the write is the next step's
    mFlushWasShort = false;
    mFlushFailed = false;
    mFlushSent = 0;
    return isConnected() && !isWritePending() && !mOutput.empty();
}

void BufferedSocket::onFlushWrite() noexcept {
    // The buffer is consumed back on the loop thread: a block freed here would go back to the
    // loop thread's heap under its lock, and the flush threads would queue for it.
    if (!isConnected() || mOutput.empty())
        return; // closed by a later socket's cut-off in the same flush
    ssize_t sent = sendSome(mOutput.bytes(), mOutput.size());
    if (sent < 0) {
        mFlushWasShort = errno == EAGAIN || errno == EWOULDBLOCK;
        mFlushFailed = !mFlushWasShort;
        return;
    }
    mFlushSent = static_cast<uint32_t>(sent);
    mFlushWasShort = mFlushSent < mOutput.size();
}

void BufferedSocket::onFlushDone() {
    mOutput.consume(mFlushSent);
    mFlushSent = 0;
    if (mFlushFailed) {
        mFlushFailed = false;
        shutdown();
        close();
    } else if (mFlushWasShort) {
        setWritePending(true);
    }
}

void BufferedSocket::onReadable() {
    if (tls()) {
        readTls();
        return;
    }
    uint32_t n = bytesAvailable();
    if (n == 0)
        return;
    if (mMaxReadPerPass != 0 && n > mMaxReadPerPass)
        n = mMaxReadPerPass;
    uint32_t start = mInput.size();
    uint8_t* space;
    try {
        space = mInput.extend(n);
    } catch (const std::length_error&) {
        close(); // input nobody consumes: cut off rather than let the size wrap
        return;
    }
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = receive(space + got, n - got);
        if (r <= 0) {
            // The query promised these bytes; anything else is a broken connection.
            mInput.resize(start + got);
            close();
            return;
        }
        got += static_cast<uint32_t>(r);
    }
    onData();
}

void BufferedSocket::readTls() {
    // The kernel's count is of encrypted bytes: read records until the library wants more.
    constexpr uint32_t kRecord = 16 * 1024;
    uint8_t record[kRecord];
    uint32_t got = 0;
    bool ended = false;
    while (mMaxReadPerPass == 0 || got < mMaxReadPerPass || tls()->pending()) {
        ssize_t r = receive(record, sizeof record);
        if (r <= 0) {
            ended = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        try {
            mInput.append(record, static_cast<uint32_t>(r));
        } catch (const std::length_error&) {
            close(); // input nobody consumes: cut off rather than let the size wrap
            return;
        }
        got += static_cast<uint32_t>(r);
    }
    // What came before the end is still the peer's to say.
    if (got > 0)
        onData();
    if (ended && isConnected())
        close();
}

void BufferedSocket::onTlsEstablished() {
    if (!mOutput.empty())
        setWritePending(true);
    if (tls()->pending())
        onReadable();
}

void BufferedSocket::onWritable() {
    try {
        flushOutput();
    } catch (const socket_error&) {
        shutdown();
        close();
    }
}

void BufferedSocket::onClosed() {
    mOutput.resize(0);
    mInput.resize(0);
}
