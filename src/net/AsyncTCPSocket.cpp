#include "net/AsyncTCPSocket.h"

#include "net/EventLoop.h"
#include "net/SocketError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

AsyncTCPSocket::AsyncTCPSocket(int handle, const sockaddr_in& peerAddress)
    : TCPSocket(handle, peerAddress), mActive(true) {}

AsyncTCPSocket::~AsyncTCPSocket() {
    AsyncTCPSocket::shutdown();
    if (mLoop)
        mLoop->removeSocket(this);
    if (mHandle >= 0)
        AsyncTCPSocket::close();
}

void AsyncTCPSocket::syncInterest() {
    if (mLoop)
        mLoop->updateInterest(this);
}

void AsyncTCPSocket::setActive(bool on) {
    mActive.store(on, std::memory_order_relaxed);
    syncInterest();
}

void AsyncTCPSocket::setWritePending(bool on) {
    mWritePending.store(on, std::memory_order_relaxed);
    syncInterest();
}

void AsyncTCPSocket::close() {
    if (mHandle < 0)
        return;
    mActive.store(false, std::memory_order_relaxed);
    mWritePending.store(false, std::memory_order_relaxed);
    // The poller must forget the handle before it is closed and its number reused.
    syncInterest();
    TCPSocket::close();
    onClosed();
}

void AsyncTCPSocket::shutdown() {
    TCPSocket::shutdown();
    mActive.store(false, std::memory_order_relaxed);
    mWritePending.store(false, std::memory_order_relaxed);
    if (mLoop)
        mLoop->removeSocket(this);
}

bool AsyncTCPSocket::setNonBlocking(bool on) {
    if (!on && mLoop)
        mLoop->removeSocket(this);
    return TCPSocket::setNonBlocking(on);
}

void AsyncTCPSocket::connect(uint32_t address, uint16_t port) {
    setNonBlocking(true);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::connect(mHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN)
        throwSocketError();
    setPeer(sa.sin_addr.s_addr, port);
    mConnected = false;
    setWritePending(true);
}

void AsyncTCPSocket::bind(uint16_t port, uint32_t address) {
    TCPSocket::bind(port, address);
    setNonBlocking(true);
}

void AsyncTCPSocket::listen(int backlog) {
    TCPSocket::listen(backlog);
    setActive(true);
}

void AsyncTCPSocket::continueTlsHandshake() {
    TlsStream* stream = tls();
    if (!stream || stream->established())
        return;
    switch (stream->handshake()) {
    case TlsStream::Step::Done:
        setWritePending(false);
        onTlsEstablished();
        break;
    case TlsStream::Step::WantRead:
        setWritePending(false);
        break;
    case TlsStream::Step::WantWrite:
        setWritePending(true);
        break;
    case TlsStream::Step::Failed:
        shutdown();
        close();
        break;
    }
}

uint32_t AsyncTCPSocket::write(const void* bytes, uint32_t length) {
    if (isWritePending() || tlsHandshaking())
        return 0;
    ssize_t n = sendSome(bytes, length);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            setWritePending(true);
            return 0;
        }
        throwSocketError();
    }
    if (static_cast<uint32_t>(n) < length)
        setWritePending(true);
    return static_cast<uint32_t>(n);
}
