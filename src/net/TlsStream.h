#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

typedef struct ssl_st SSL;

// The TLS record layer of one connection, over its descriptor. The calls behave like the
// system's (a count, 0 at the end of the stream, -1 with errno: EAGAIN when the socket would
// block), so a socket can put this stream under its reads and writes and everything above it
// stays as it is over plain TCP. Works on blocking and non-blocking descriptors alike.
//
// Threads: one thread at a time, like the socket it belongs to.
class TlsStream {
public:
    enum class Step { Done, WantRead, WantWrite, Failed };

    // Takes over session (a server session from TlsContext) and binds it to handle.
    TlsStream(SSL* session, int handle);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Advances the handshake as far as the socket allows.
    Step handshake();
    bool established() const noexcept { return mEstablished; }

    ssize_t read(void* buffer, size_t length);
    // Writes records until everything went or the socket takes no more; the count of bytes
    // taken (a record the socket took only in part is the library's to finish: the next call
    // must begin with the bytes that followed the count).
    ssize_t write(const void* bytes, size_t length);
    // Sends count bytes of file from *offset on and advances *offset by what went: with
    // the kernel's sendfile when it holds the connection's keys, otherwise read and written
    // through the library (on a blocking descriptor: all of it, unless the connection fails).
    ssize_t sendFile(int file, off_t* offset, size_t count);

    // True when the library holds bytes already read from the socket: the descriptor will not
    // report them readable again.
    bool pending() const noexcept;
    // Sends the close notification once, as far as the socket takes it now.
    void closeNotify() noexcept;
    // True when the kernel encrypts this connection's output (kernel TLS).
    bool kernelSend() const noexcept;
    // The protocol and cipher agreed ("TLSv1.3", "TLS_AES_128_GCM_SHA256").
    const char* version() const noexcept;
    const char* cipher() const noexcept;

    // Bytes of one read of a file when the library encrypts: a few records a call.
    static constexpr size_t kFileChunk = 256 * 1024;

private:
    // Turns the library's verdict on a call that returned n <= 0 into errno; returns -1, or 0
    // for the end of the stream.
    ssize_t failure(int n);

    SSL* mSession;
    bool mEstablished = false;
    bool mFailed = false; // a fatal error: no close notification may follow
    bool mNotified = false;
    std::vector<uint8_t> mFileBuffer; // only while a download goes through the library
};
