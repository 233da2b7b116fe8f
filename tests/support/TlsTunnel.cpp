/*
 * Connects to a server on the loopback address, completes a TLS handshake there and then stands
 * between that session and a local socket pair. Opening runs in the caller's thread, with each
 * step relying on the one before, and starts the pump thread last. From then on that thread alone
 * uses the session, until the destructor wakes and joins it. Two string buffers inside the pump
 * carry the bytes, one for each direction, and their limits pass a slow reader's back pressure on
 * to the other side. SIGPIPE is blocked wherever the session may write.
 */
#include "TlsTunnel.h"

#include "net/TlsContext.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes the tunnel holds for a test that does not read before it stops reading from the
// server, so a test that stops reading looks like a client that stops reading.
constexpr size_t kHeldForTest = 64 * 1024;

void setNonBlocking(int handle) {
    ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL, 0) | O_NONBLOCK);
}

// One address structure serves twice: first with port 0, so that bind picks a free port on the
// source address, then with the server's address and port for the connect. Returns a handle the
// caller owns, or -1 with nothing left open.
int connectTo(uint16_t port, const std::string& source) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return -1;
    int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!source.empty() && (::inet_pton(AF_INET, source.c_str(), &sa.sin_addr) != 1 ||
                            ::bind(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)) {
        ::close(handle);
        return -1;
    }
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(handle);
        return -1;
    }
    return handle;
}

// The caller frees the result. Asking for an old version takes both limits: a maxVersion of 0x0302
// with the default minVersion of 0x0303 leaves no version to offer, and the handshake fails.
SSL_CTX* clientContext(const TlsClientOptions& options) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context, options.minVersion);
    if (options.maxVersion != 0)
        SSL_CTX_set_max_proto_version(context, options.maxVersion);
    // Old versions need the old ciphers and signatures offered at all.
    if (options.maxVersion != 0 && options.maxVersion < 0x0303)
        SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    return context;
}

// Connects and runs the handshake within the time-out on a non-blocking socket.
bool handshake(SSL* session, int handle, int timeoutMs) {
    // Fixed once, so all the rounds of the handshake share one time budget.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int r = SSL_connect(session);
        if (r == 1)
            return true;
        int error = SSL_get_error(session, r);
        // SSL_get_error also looks at the thread's error queue, so an entry left here could make a
        // later, harmless result look fatal.
        ERR_clear_error();
        short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                       : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
        if (events == 0)
            return false;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{handle, events, 0};
        // The check on left comes first because poll takes a negative time-out as "wait for ever".
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
    }
}

std::string fingerprintOf(SSL* session) {
    // This call adds a reference to the certificate, hence the X509_free below. Without a
    // certificate the fingerprint is empty.
    X509* certificate = SSL_get1_peer_certificate(session);
    if (!certificate)
        return {};
    std::string text = sha256Fingerprint(certificate);
    X509_free(certificate);
    return text;
}

} // namespace

QuietPipe::QuietPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &mSaved);
}

QuietPipe::~QuietPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec none{0, 0};
    // A blocked SIGPIPE stays pending, and restoring the mask first would deliver it and by
    // default end the process. The zero time-out makes the wait return at once when none is
    // pending.
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &mSaved, nullptr);
}

std::unique_ptr<TlsTunnel> TlsTunnel::open(uint16_t port, const TlsClientOptions& options) {
    // From here each early return leaves the clean-up to the destructor, which copes with a
    // half-built tunnel: handles still at -1, null pointers and no running thread.
    std::unique_ptr<TlsTunnel> tunnel(new TlsTunnel);
    tunnel->mContext = clientContext(options);
    tunnel->mNetwork = connectTo(port, options.sourceAddress);
    if (!tunnel->mContext || tunnel->mNetwork < 0)
        return nullptr;
    QuietPipe quiet;
    tunnel->mSession = SSL_new(tunnel->mContext);
    SSL_set_fd(tunnel->mSession, tunnel->mNetwork);
    if (!options.serverName.empty())
        SSL_set_tlsext_host_name(tunnel->mSession, options.serverName.c_str());
    // Must precede the handshake: on a blocking socket SSL_connect would wait inside the library
    // and the deadline would not be looked at.
    setNonBlocking(tunnel->mNetwork);
    if (!handshake(tunnel->mSession, tunnel->mNetwork, options.timeoutMs))
        return nullptr;
    // Copied before the thread starts, so the accessors can read these strings without a lock or a
    // touch on the session.
    tunnel->mVersion = SSL_get_version(tunnel->mSession);
    tunnel->mCipher = SSL_get_cipher_name(tunnel->mSession);
    tunnel->mFingerprint = fingerprintOf(tunnel->mSession);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;
    tunnel->mInside = pair[0];
    tunnel->mOutside = pair[1];
    // Only the tunnel's end is non-blocking; the test's end keeps the blocking behaviour of an
    // ordinary socket.
    setNonBlocking(tunnel->mInside);
    tunnel->mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tunnel->mThread = std::thread([t = tunnel.get()] { t->pump(); });
    return tunnel;
}

bool TlsTunnel::handshakeSucceeds(uint16_t port, const TlsClientOptions& options) {
    // False also when the TCP connection itself fails, not just the handshake.
    return open(port, options) != nullptr;
}

TlsTunnel::~TlsTunnel() {
    if (mOutside >= 0)
        ::close(mOutside);
    QuietPipe quiet; // the session's close notification may meet a closed connection
    if (mThread.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(mWake, &one, sizeof one);
        // The join must come before the session and the handles are released, since the pump uses
        // them until it returns.
        mThread.join();
    }
    SSL_free(mSession);
    SSL_CTX_free(mContext);
    for (int h : {mNetwork, mInside, mWake})
        if (h >= 0)
            ::close(h);
}

int TlsTunnel::takeHandle() {
    int handle = mOutside;
    // Ownership has moved, so the destructor no longer closes it; a second call returns -1.
    mOutside = -1;
    return handle;
}

void TlsTunnel::pump() {
    QuietPipe quiet;
    std::string toServer, toTest;
    bool testDone = false;   // the test's end has closed or stopped sending
    bool serverDone = false; // the server's stream has ended
    bool writeBlocked = false;
    char buffer[16384];
    // Each round moves what it can in both directions without blocking, then sleeps in poll until
    // something can move again.
    while (true) {
        // From the test to the server.
        if (!testDone && toServer.empty()) {
            // Read only when the previous piece has gone out entirely, so at most 16384 bytes wait
            // here and the close notification cannot overtake data.
            ssize_t n = ::recv(mInside, buffer, sizeof buffer, 0);
            if (n > 0) {
                toServer.assign(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                testDone = true;
                // Ends the sending direction only; the loops below go on delivering what the
                // server still sends.
                SSL_shutdown(mSession); // the close notification: the server reads the end
                ERR_clear_error();
            }
        }
        writeBlocked = false;
        while (!toServer.empty() && !serverDone) {
            // A blocked write must be repeated with the same bytes. That holds because toServer is
            // not refilled before it is empty.
            int n = SSL_write(mSession, toServer.data(), static_cast<int>(toServer.size()));
            if (n > 0) {
                toServer.erase(0, static_cast<size_t>(n));
                continue;
            }
            int error = SSL_get_error(mSession, n);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ)
                writeBlocked = true;
            else
                serverDone = true;
            break;
        }
        // From the server to the test, while the test takes it.
        while (!serverDone && toTest.size() < kHeldForTest) {
            // Read until the session asks for more, because poll sees the socket but not bytes the
            // session has already taken in. The limit is tested before each read, so toTest can
            // reach 65535 + 16384 = 81919 bytes.
            int n = SSL_read(mSession, buffer, sizeof buffer);
            if (n > 0) {
                toTest.append(buffer, static_cast<size_t>(n));
                continue;
            }
            int error = SSL_get_error(mSession, n);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                serverDone = true;
            break;
        }
        while (!toTest.empty()) {
            ssize_t n = ::send(mInside, toTest.data(), toTest.size(), MSG_NOSIGNAL);
            if (n > 0) {
                toTest.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                toTest.clear(); // the test has gone
            break;
        }
        // Waits for toTest to empty, so the test gets the server's last bytes before the end. The
        // handles are only shut down here; the destructor closes them.
        if (serverDone && toTest.empty()) {
            // The test reads the end of the stream, as from a plain connection.
            ::shutdown(mInside, SHUT_RDWR);
            ::shutdown(mNetwork, SHUT_RDWR);
            return;
        }
        // Each event is requested only while the loop can act on it. Asking for POLLIN with toTest
        // full would make poll return at once, over and over; leaving it out lets the server's
        // writes stall instead.
        pollfd p[3] = {{mNetwork, 0, 0}, {mInside, 0, 0}, {mWake, POLLIN, 0}};
        if (!serverDone && toTest.size() < kHeldForTest)
            p[0].events |= POLLIN;
        if (writeBlocked)
            p[0].events |= POLLOUT;
        if (!testDone && toServer.empty())
            p[1].events |= POLLIN;
        if (!toTest.empty())
            p[1].events |= POLLOUT;
        int r = ::poll(p, 3, 1000);
        if (r < 0 && errno != EINTR)
            return;
        // The eventfd is never read, so a single write is enough to stop the thread. After an
        // interrupted poll revents is still 0 and the loop goes on.
        if (p[2].revents)
            return;
    }
}
