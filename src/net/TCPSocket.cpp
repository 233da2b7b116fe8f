/*
 * Wraps one IPv4 stream descriptor and moves its bytes either straight through the kernel or
 * through an attached TLS stream. create() has to come before bind, listen or connect, which work
 * on mHandle as it stands; an accepted descriptor enters through the constructor instead. receive,
 * sendSome and sendFile test mTls to pick the path, and readExactly and writeAll loop over the
 * first two. Setup calls turn a failure into an exception carrying errno, while the three
 * byte-moving primitives return -1 and leave errno to the caller.
 */
#include "net/TCPSocket.h"

#include "net/SocketError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

TCPSocket::TCPSocket(int handle, const sockaddr_in& peerAddress)
    : mHandle(handle), mConnected(true) {
    setPeer(peerAddress.sin_addr.s_addr, ntohs(peerAddress.sin_port));
}

TCPSocket::~TCPSocket() {
    closeHandle();
}

void TCPSocket::setPeer(uint32_t networkAddress, uint16_t port) {
    mPeerAddress = networkAddress;
    mPeerPort = port;
    const auto* b = reinterpret_cast<const uint8_t*>(&networkAddress);
    std::snprintf(mPeerAddressText, sizeof mPeerAddressText, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

void TCPSocket::closeHandle() noexcept {
    // TLS goes before the descriptor, because its notification is still sent through that number,
    // which the system may give to another file once closed. The final -1 makes a repeated call
    // harmless, as when the destructor follows close().
    if (mTls) {
        // The close notification goes out if the socket takes it at once; a close never waits.
        if (mHandle >= 0) {
            int flags = ::fcntl(mHandle, F_GETFL, 0);
            if (flags >= 0 && ::fcntl(mHandle, F_SETFL, flags | O_NONBLOCK) == 0)
                mTls->closeNotify();
        }
        mTls.reset();
    }
    if (mHandle >= 0) {
        ::close(mHandle);
        mHandle = -1;
    }
}

void TCPSocket::create() {
    int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h < 0)
        throwSocketError();
    // The old descriptor is given up only once the new one exists, so a failure leaves the object
    // as it was.
    closeHandle();
    mHandle = h;
}

int TCPSocket::acceptConnection(sockaddr_in& peerAddress) {
    socklen_t len = sizeof peerAddress;
    // Accepted connections start non-blocking: nothing on the loop thread may wait.
    int h = ::accept4(mHandle, reinterpret_cast<sockaddr*>(&peerAddress), &len,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    // On a non-blocking listener, having nothing to accept also ends here, as a socket_error with
    // EAGAIN.
    if (h < 0)
        throwSocketError();
    // Replies and chat lines are small and already gathered per pass: waiting for the peer's
    // acknowledgement before sending the next one would only add latency.
    int on = 1;
    ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return h;
}

void TCPSocket::close() {
    mConnected = false;
    mListening = false;
    closeHandle();
    // Of the peer's details only the port is reset; the address and its text stay readable after
    // the close.
    mPeerPort = 0;
}

void TCPSocket::shutdown() {
    if (mConnected && mHandle >= 0)
        ::shutdown(mHandle, SHUT_RDWR);
    mConnected = false;
    mListening = false;
}

bool TCPSocket::setNonBlocking(bool on) {
    int flags = ::fcntl(mHandle, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(mHandle, F_SETFL, flags) == 0;
}

void TCPSocket::connect(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::connect(mHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throwSocketError();
    // Stored only on success. On a non-blocking socket, a connect still in progress counts as a
    // failure above and throws EINPROGRESS.
    setPeer(sa.sin_addr.s_addr, port);
    mConnected = true;
}

void TCPSocket::bind(uint16_t port, uint32_t address) {
    int on = 1;
    ::setsockopt(mHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(mHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throwSocketError();
}

void TCPSocket::listen(int backlog) {
    if (::listen(mHandle, backlog) != 0)
        throwSocketError();
    mListening = true;
}

// The socket must be open already, since the stream ties the session to the current descriptor
// number.
void TCPSocket::startTls(SSL* session) {
    mTls = std::make_unique<TlsStream>(session, mHandle);
}

ssize_t TCPSocket::receive(void* buffer, size_t length) {
    if (mTls)
        return mTls->read(buffer, length);
    ssize_t n;
    do {
        n = ::recv(mHandle, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t TCPSocket::sendSome(const void* bytes, size_t length) {
    if (mTls)
        return mTls->write(bytes, length);
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which ends
        // the process by default; with it the call gives -1 and EPIPE.
        n = ::send(mHandle, bytes, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void TCPSocket::readExactly(void* buffer, size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    // Each pass asks for what is still missing: if 10 bytes arrive as 4 and 6, the second call
    // gets p + 4 and length 6. The socket should be blocking, since EAGAIN throws here like any
    // other error.
    while (got < length) {
        ssize_t n = receive(p + got, length - got);
        if (n < 0)
            throwSocketError();
        if (n == 0) {
            close();
            throw socket_error(ENOTCONN);
        }
        got += static_cast<size_t>(n);
    }
}

void TCPSocket::writeAll(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = sendSome(p + sent, length - sent);
        if (n < 0)
            throwSocketError();
        sent += static_cast<size_t>(n);
    }
}

ssize_t TCPSocket::sendFile(int file, off_t* offset, size_t count) {
    if (mTls)
        return mTls->sendFile(file, offset, count);
    ssize_t n;
    do {
        n = ::sendfile(mHandle, file, offset, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

void TCPSocket::shutdownWrite() {
    if (mTls)
        mTls->closeNotify();
    // Sending is over after SHUT_WR, so the notification could not go out in the other order.
    if (mHandle >= 0)
        ::shutdown(mHandle, SHUT_WR);
}

uint32_t TCPSocket::bytesAvailable() const {
    int n = 0;
    if (mHandle < 0 || ::ioctl(mHandle, FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<uint32_t>(n);
}

void TCPSocket::setLinger(bool on) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    // Seconds a close may wait for unsent data; it has no effect while l_onoff is 0.
    l.l_linger = 10;
    ::setsockopt(mHandle, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

namespace {
int intOption(int handle, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(handle, SOL_SOCKET, name, &value, &len) != 0)
        return 0;
    return value;
}
} // namespace

int TCPSocket::sendBufferSize() const {
    return intOption(mHandle, SO_SNDBUF);
}

int TCPSocket::receiveBufferSize() const {
    return intOption(mHandle, SO_RCVBUF);
}

// Reading SO_ERROR also clears it in the kernel, so a second call gives 0 unless a new error has
// come up. A failed query gives 0 too.
int TCPSocket::pendingError() const {
    return intOption(mHandle, SO_ERROR);
}

uint16_t TCPSocket::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // After a bind to port 0 this yields the port the kernel chose.
    if (mHandle < 0 || ::getsockname(mHandle, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}
