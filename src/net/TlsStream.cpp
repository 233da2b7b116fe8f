/*
 * Runs one TLS session over a connected descriptor and translates the library's results into those
 * of recv and send. handshake() is repeated until it gives Done or Failed; read, write and
 * sendFile pass unsuccessful library calls to failure(), which picks the return value and errno. A
 * fatal error sets mFailed, after which read and write refuse at once and closeNotify does
 * nothing. The stream frees its session but leaves the descriptor to its owner.
 */
#include "net/TlsStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

TlsStream::TlsStream(SSL* session, int handle) : mSession(session) {
    SSL_set_fd(mSession, handle);
}

TlsStream::~TlsStream() {
    SSL_free(mSession);
}

TlsStream::Step TlsStream::handshake() {
    if (mEstablished)
        return Step::Done;
    if (mFailed)
        return Step::Failed;
    int r = SSL_do_handshake(mSession);
    if (r == 1) {
        mEstablished = true;
        return Step::Done;
    }
    int error = SSL_get_error(mSession, r);
    // SSL_get_error consults the queue, so clearing comes after it; entries left behind would
    // distort the result of the thread's next TLS call.
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ)
        return Step::WantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return Step::WantWrite;
    mFailed = true;
    return Step::Failed;
}

ssize_t TlsStream::failure(int n) {
    // Saved first, as the library calls below may change errno. Callers set it to 0 beforehand, so
    // 0 here means that the system reported no error.
    int saved = errno;
    int error = SSL_get_error(mSession, n);
    ERR_clear_error();
    switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // Not fatal: the session stays usable and the same call can be repeated once the socket is
        // ready.
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        mFailed = true;
        if (saved == 0)
            return 0; // the peer went without a close notification
        errno = saved;
        return -1;
    default:
        mFailed = true;
        errno = EPROTO;
        return -1;
    }
}

ssize_t TlsStream::read(void* buffer, size_t length) {
    if (mFailed) {
        errno = EPROTO;
        return -1;
    }
    errno = 0;
    int n = SSL_read(mSession, buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return n > 0 ? n : failure(n);
}

ssize_t TlsStream::write(const void* bytes, size_t length) {
    if (mFailed) {
        errno = EPIPE;
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t total = 0;
    // With partial writes on, SSL_write may return after one record of at most 16384 bytes, so the
    // loop goes on until the socket takes no more. If 40000 bytes stall after two full records,
    // 32768 is returned and the stall shows up on the next call.
    while (total < length) {
        errno = 0;
        int n = SSL_write(mSession, p + total,
                          static_cast<int>(std::min<size_t>(length - total, INT_MAX)));
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        ssize_t r = failure(n);
        if (total > 0)
            return static_cast<ssize_t>(total);
        // An end of stream means success only to a reader; a 0 here would keep writeAll looping.
        if (r == 0) {
            errno = EPIPE;
            return -1;
        }
        return r;
    }
    return static_cast<ssize_t>(total);
}

ssize_t TlsStream::sendFile(int file, off_t* offset, size_t count) {
    if (kernelSend()) {
        errno = 0;
        ossl_ssize_t n = SSL_sendfile(mSession, file, *offset, count, 0);
        if (n > 0) {
            *offset += n;
            return n;
        }
        return failure(static_cast<int>(n));
    }
    if (mFileBuffer.empty())
        mFileBuffer.resize(kFileChunk);
    size_t want = std::min(count, mFileBuffer.size());
    ssize_t got;
    do {
        got = ::pread(file, mFileBuffer.data(), want, *offset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    ssize_t sent = write(mFileBuffer.data(), static_cast<size_t>(got));
    // The offset moves by what was sent, not by what was read, so the next call reads the unsent
    // bytes again and offers them to the library once more.
    if (sent > 0)
        *offset += sent;
    return sent;
}

void TlsStream::closeNotify() noexcept {
    if (!mEstablished || mFailed || mNotified)
        return;
    mNotified = true;
    // Called once, this sends our notification without waiting for the peer's.
    SSL_shutdown(mSession);
    ERR_clear_error();
}

bool TlsStream::pending() const noexcept {
    // Counts bytes the library has already taken from the socket, which polling the descriptor
    // would not show.
    return SSL_has_pending(mSession) == 1;
}

bool TlsStream::kernelSend() const noexcept {
    return mEstablished && BIO_get_ktls_send(SSL_get_wbio(mSession));
}

const char* TlsStream::version() const noexcept {
    return SSL_get_version(mSession);
}

const char* TlsStream::cipher() const noexcept {
    return SSL_get_cipher_name(mSession);
}
