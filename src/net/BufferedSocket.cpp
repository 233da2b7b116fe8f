#include "net/BufferedSocket.h"

#include "net/SocketError.h"

BufferedSocket::~BufferedSocket() {
    BufferedSocket::shutdown();
    BufferedSocket::close();
}

void BufferedSocket::writeBuffered(const void* bytes, uint32_t length) {
    if (isWritePending() || !mOutput.empty()) {
        mOutput.append(bytes, length);
    } else {
        uint32_t sent = write(bytes, length);
        mOutput.append(static_cast<const uint8_t*>(bytes) + sent, length - sent);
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
    if (mMaxSendQueue == 0 || mOutput.size() <= mMaxSendQueue)
        return true;
    mSendQueueOverflowed = true;
    shutdown();
    close();
    return false;
}

void BufferedSocket::onReadable() {
    uint32_t n = bytesAvailable();
    if (n == 0)
        return;
    uint32_t start = mInput.size();
    mInput.resize(start + n);
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = receive(mInput.bytes() + start + got, n - got);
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
