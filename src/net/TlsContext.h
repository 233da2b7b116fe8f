#pragma once

#include <memory>
#include <stdexcept>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

// A certificate, its key or the library refused: the text says which and why.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server side of TLS: one certificate and key, and the rules every connection follows.
// TLS 1.2 and 1.3 only, the intermediate cipher list below (the client's order wins among
// them), any server name the client asks for, session tickets on, no renegotiation, kernel TLS
// where the kernel and the library offer it. Shared by every listener; its sessions may be
// made on any thread.
class TlsContext {
public:
    // TLS 1.3 suites and the TLS 1.2 list, as the widely used "intermediate" profile has them:
    // forward secrecy and authenticated encryption only.
    static constexpr const char* kCipherSuites =
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    static constexpr const char* kCipherList =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
        "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
    static constexpr const char* kGroups = "X25519:P-256:P-384";

    // A context for the certificate chain (leaf first) and the private key, both PEM text.
    // Throws TlsError when either does not read or the key does not belong to the certificate.
    TlsContext(const std::string& certificatePem, const std::string& keyPem);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A fresh server session for one connection; the caller owns it (see TlsStream).
    SSL* newSession() const;

    const std::string& certificatePem() const noexcept { return mCertificatePem; }
    const std::string& keyPem() const noexcept { return mKeyPem; }
    // SHA-256 of the leaf certificate's DER bytes, as pairs of hex digits joined by ':'.
    const std::string& fingerprint() const noexcept { return mFingerprint; }

    // Whether the kernel takes over the record layer of a connection (the library is built
    // for it and the kernel has its TLS module): then downloads go out with sendfile. Probed
    // once on a loopback connection; safe from any thread.
    static bool kernelTlsAvailable();

private:
    SSL_CTX* mContext = nullptr;
    std::string mCertificatePem;
    std::string mKeyPem;
    std::string mFingerprint;
};

// A self-signed certificate and its key (ECDSA P-256, SHA-256, ten years, names "hotline" and
// "localhost"), as PEM text. Throws TlsError when the library fails.
struct SelfSignedIdentity {
    std::string certificatePem;
    std::string keyPem;
};
SelfSignedIdentity makeSelfSignedIdentity(const std::string& commonName);

// SHA-256 of the certificate's DER bytes, as pairs of hex digits joined by ':'. Throws TlsError
// when the library fails.
std::string sha256Fingerprint(X509* certificate);

// The text of the library's oldest queued error (and clears the queue); fallback when none.
std::string tlsErrorText(const char* fallback);
