/*
 * Turns PEM text into the TLS settings that server sessions share, and can generate a self-signed
 * certificate in the same PEM form. The constructor loads the leaf, its chain and the key, in that
 * order, then sets versions, ciphers, options and session caching; newSession makes sessions that
 * inherit all of it. OpenSSL queues its errors per thread, so the code clears old entries before
 * it starts and builds most TlsError texts from what the library leaves there.
 */
#include "net/TlsContext.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef TCP_ULP
// For system headers that lack the option; the number is the one Linux gives it.
#define TCP_ULP 31
#endif

namespace {

// These deleters let unique_ptr release library objects through the library's own functions, so a
// throw part way through frees what was already made.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the string in place without copying it, so text must outlive the BIO.
BioPtr memoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
    // The pointer leads into the BIO's own storage, so the text has to be copied out before the
    // BIO is freed.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Whether the kernel attaches its TLS layer to an established TCP connection.
bool kernelHasTls() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int accepted = -1;
    bool ok = false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The steps run left to right and stop at the first failure. Binding to port 0 lets the kernel
    // choose a port, and getsockname writes it into sa for connect to use. One thread is enough,
    // because the kernel completes the connection in the listener's backlog before accept4 is
    // called.
    if (listener >= 0 && client >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
        ok = ::setsockopt(accepted, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0;
    for (int h : {accepted, client, listener})
        if (h >= 0)
            ::close(h);
    return ok;
}

} // namespace

std::string sha256Fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        throw TlsError(tlsErrorText("cannot take the certificate's digest"));
    std::string text;
    // Room for a colon, two digits and the terminator. The bytes 0A and FF become "0A:FF"; a full
    // digest of 32 bytes gives 95 characters, 64 digits and 31 colons.
    char pair[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

std::string tlsErrorText(const char* fallback) {
    unsigned long code = ERR_get_error();
    // Later entries are dropped as well, so that they cannot pass for the cause of another
    // failure.
    ERR_clear_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

TlsContext::TlsContext(const std::string& certificatePem, const std::string& keyPem)
    : mCertificatePem(certificatePem), mKeyPem(keyPem) {
    ERR_clear_error();
    mContext = SSL_CTX_new(TLS_server_method());
    if (!mContext)
        throw TlsError(tlsErrorText("cannot make a TLS context"));
    try {
        BioPtr chain = memoryBio(certificatePem);
        X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
        if (!leaf)
            throw TlsError("holds no PEM certificate");
        // The context takes a reference of its own, so leaf still releases its own at the end of
        // the block.
        if (SSL_CTX_use_certificate(mContext, leaf.get()) != 1)
            throw TlsError("certificate refused: " + tlsErrorText("unusable"));
        mFingerprint = sha256Fingerprint(leaf.get());
        // The rest of the file is the chain up to the issuer, in order.
        while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
            // On success the context takes over extra without adding a reference, so it must be
            // freed here only when refused.
            if (SSL_CTX_add0_chain_cert(mContext, extra) != 1) {
                X509_free(extra);
                throw TlsError("chain certificate refused: " + tlsErrorText("unusable"));
            }
        }
        ERR_clear_error(); // the end of the chain reads as "no start line"
        BioPtr keyText = memoryBio(keyPem);
        KeyPtr key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
        if (!key)
            throw TlsError("holds no unencrypted PEM private key");
        // The certificate has to be in the context already, since the key is checked against its
        // public key.
        if (SSL_CTX_use_PrivateKey(mContext, key.get()) != 1 ||
            SSL_CTX_check_private_key(mContext) != 1)
            throw TlsError("the key does not belong to the certificate");

        SSL_CTX_set_min_proto_version(mContext, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(mContext, TLS1_3_VERSION);
        if (SSL_CTX_set_ciphersuites(mContext, kCipherSuites) != 1 ||
            SSL_CTX_set_cipher_list(mContext, kCipherList) != 1 ||
            SSL_CTX_set1_groups_list(mContext, kGroups) != 1)
            throw TlsError(tlsErrorText("cipher list refused"));
        SSL_CTX_set_dh_auto(mContext, 1); // the DHE suites, for an RSA certificate
        // SSL_OP_IGNORE_UNEXPECTED_EOF makes a peer that leaves without a close notification look
        // like an ordinary end of stream. SSL_OP_ENABLE_KTLS lets the library hand record
        // encryption to the kernel, which TlsStream::kernelSend detects later.
        uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                           SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ENABLE_KTLS;
        SSL_CTX_set_options(mContext, options);
        SSL_CTX_clear_options(mContext, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
        // Writes return after each record the socket took, from a buffer that may have moved
        // since (the output buffer consumes from the front); idle connections keep no record
        // buffers.
        SSL_CTX_set_mode(mContext, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                       SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                       SSL_MODE_RELEASE_BUFFERS);
        static const unsigned char kSessionContext[] = "varnel";
        // Sessions can be resumed only under the same context id. The length leaves out the
        // terminator: 6 bytes.
        SSL_CTX_set_session_id_context(mContext, kSessionContext, sizeof kSessionContext - 1);
        SSL_CTX_set_session_cache_mode(mContext, SSL_SESS_CACHE_SERVER);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        SSL_CTX_free(mContext);
        ERR_clear_error();
        throw;
    }
}

TlsContext::~TlsContext() {
    SSL_CTX_free(mContext);
}

// The session holds its own reference to the SSL_CTX, so it stays usable even if this object is
// destroyed first. The accept state makes it play the server's part in the handshake.
SSL* TlsContext::newSession() const {
    SSL* ssl = SSL_new(mContext);
    if (!ssl)
        throw TlsError(tlsErrorText("cannot make a TLS session"));
    SSL_set_accept_state(ssl);
    return ssl;
}

bool TlsContext::kernelTlsAvailable() {
#ifdef OPENSSL_NO_KTLS
    return false;
#else
    // A local static is initialized once even when several threads arrive together; the others
    // wait for the probe's result.
    static const bool available = kernelHasTls();
    return available;
#endif
}

SelfSignedIdentity makeSelfSignedIdentity(const std::string& commonName) {
    ERR_clear_error();
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    if (!key || !certificate)
        throw TlsError(tlsErrorText("cannot make a key"));
    X509* c = certificate.get();
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(c, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        throw TlsError(tlsErrorText("no random serial number"));
    serial[0] &= 0x7F; // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
    BN_free(number);
    // Starting 24 hours back keeps the certificate valid for clients whose clocks run up to a day
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 24 * 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The issuer is a copy of the subject, so the name must be complete before this call.
    X509_set_issuer_name(c, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    // Clients match host names against these fixed alternative names; commonName goes into the
    // subject only.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:hotline,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!extension)
            throw TlsError(tlsErrorText("cannot add a certificate extension"));
        // The certificate stores a copy, appended at the end by -1, so the extension made here is
        // still ours to free.
        X509_add_ext(c, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers all the fields set above, so signing has to come last; a later change
    // would invalidate it.
    if (X509_sign(c, key.get(), EVP_sha256()) == 0)
        throw TlsError(tlsErrorText("cannot sign the certificate"));

    BioPtr certificateText(BIO_new(BIO_s_mem()));
    BioPtr keyText(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments write the key unencrypted, the form the TlsContext
    // constructor asks for.
    if (!certificateText || !keyText || PEM_write_bio_X509(certificateText.get(), c) != 1 ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1)
        throw TlsError(tlsErrorText("cannot write the certificate"));
    return {bioText(certificateText.get()), bioText(keyText.get())};
}
