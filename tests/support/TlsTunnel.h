// A TLS client connection to a loopback port that the test uses as a plain socket: a thread
// moves the bytes between the TLS connection and a socket pair, so TestClient, TransferClient
// and HttpClient read and write their end exactly as they do a plain connection. Accepts any
// certificate, as clients of the TLS ports do with the self-signed one.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct TlsClientOptions {
    int minVersion = 0x0303;            // TLS 1.2
    int maxVersion = 0;                 // 0: the library's highest
    std::string serverName = "hotline"; // SNI; empty sends none
    std::string sourceAddress;          // 127.x to connect from; empty: the system's choice
    int timeoutMs = 3000;               // for the connect and the handshake
};

// Blocks SIGPIPE on this thread while it lives, and drops one raised meanwhile: the TLS
// library writes without MSG_NOSIGNAL, and a test's client must not end the process that
// hosts the server when the server closes first.
class QuietPipe {
public:
    QuietPipe();
    ~QuietPipe();
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t mSaved; // the thread's signal mask before
};

class TlsTunnel {
public:
    // Connects and completes the handshake; null when either fails.
    static std::unique_ptr<TlsTunnel> open(uint16_t port, const TlsClientOptions& options = {});
    // Closes the test's end if still held, sends the close notification and joins the thread.
    ~TlsTunnel();
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    // The test's end of the pair; the caller owns it from now on.
    int takeHandle();

    const std::string& version() const { return mVersion; }
    const std::string& cipher() const { return mCipher; }
    // SHA-256 of the certificate the server presented, "AB:CD:...".
    const std::string& peerFingerprint() const { return mFingerprint; }

    // Only a handshake with these options: true when it completes (the connection is closed
    // again at once).
    static bool handshakeSucceeds(uint16_t port, const TlsClientOptions& options = {});

private:
    TlsTunnel() = default;
    void pump();

    SSL_CTX* mContext = nullptr;
    SSL* mSession = nullptr;
    int mNetwork = -1; // the TCP connection to the server
    int mInside = -1;  // the tunnel's end of the pair
    int mOutside = -1; // the test's end, until taken
    int mWake = -1;    // eventfd: the destructor's stop
    std::thread mThread;
    std::string mVersion, mCipher, mFingerprint;
};
