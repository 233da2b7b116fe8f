#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

class WebBackend;

// The web administration: an HTTP daemon driven by its own thread (the web thread), which
// serves one request at a time. "/" and "index.html" are public; the other pages ask for Basic
// credentials of an account. Reconfig, broadcast and shutdown act only on a POST from this
// site's own pages. Every answer carries the frame and caching headers, is UTF-8 HTML and ends
// its connection.
//
// Limits: the daemon holds connectionLimit connections, of them connectionsPerAddress from one
// address (further ones are closed at accept), and each connection has requestTime from its
// accept to deliver its request and take its answer; then it is cut, however busy it keeps
// the line. A banned address (WebBackend::isBanned) gets 403 to every request, and every
// refused set of credentials counts as a failed login of its address (WebBackend::loginFailed).
class WebServer {
public:
    static constexpr const char* kRealm = "Kelda Server";
    static constexpr size_t kMaxBodyBytes = 64 * 1024; // larger requests get 413

    struct Settings {
        uint16_t port = 0;   // 0: any free port (see port())
        std::string address; // IPv4 address to listen on, dotted; empty: every address
        unsigned connectionLimit = 32;
        unsigned connectionsPerAddress = 4;
        std::chrono::milliseconds requestTime{10000};
        std::function<time_t()> clock; // null: the system clock (the pages' dates)
        // Set: the pages are served over HTTPS only, with this certificate chain and key (PEM
        // text), TLS 1.2 and 1.3, and every answer asks browsers to stay on HTTPS (HSTS).
        std::string tlsCertificatePem;
        std::string tlsKeyPem;
    };
    // The TLS versions and ciphers of the HTTPS pages (the TLS library's priority string): the
    // same choice as the protocol ports.
    static constexpr const char* kTlsPriorities =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
        "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA";
    static constexpr const char* kStrictTransportSecurity = "max-age=31536000";

    // backend must outlive this object.
    WebServer(WebBackend& backend, Settings settings);
    // Stops the daemon (see stop()).
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens and starts the web thread, and writes the "info" line with the address. False
    // when the port cannot be had (logged as an error); no thread runs then.
    bool start();

    // Closes every connection and ends the web thread, waiting only for a request being
    // served. Safe to repeat. Never call it from the web thread (a backend call) nor with the
    // server lock held: the request being served may be waiting for that lock.
    void stop();

    bool isRunning() const noexcept;
    // The port listened on, once started.
    uint16_t port() const noexcept;

    class Site; // the request handling, private to WebServer.cpp

private:
    std::unique_ptr<Site> mSite;
};
