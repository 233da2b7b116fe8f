#pragma once

#include "net/TlsStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/types.h>

typedef struct ssl_st SSL;

// An IPv4 stream socket with blocking operations. Failures throw socket_error.
//
// A connection may carry TLS (startTls): then receive, sendSome and everything built on them
// (readExactly, writeAll, sendFile) move plaintext through the TLS layer, and nothing above
// the socket needs to know. Code that uses the descriptor directly must not read or write it.
class TCPSocket {
public:
    TCPSocket() = default;
    // Takes over an accepted handle; the peer's address comes from peerAddress.
    TCPSocket(int handle, const sockaddr_in& peerAddress);
    virtual ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    virtual void close();
    // Shuts both directions of a connected socket; the handle stays open.
    virtual void shutdown();
    virtual bool setNonBlocking(bool on);
    // Blocking connect to an address and port in host order.
    virtual void connect(uint32_t address, uint16_t port);
    // Sets address reuse and binds to port on address (0 = any), both in host order.
    virtual void bind(uint16_t port, uint32_t address = 0);
    virtual void listen(int backlog);

    // Opens a fresh IPv4 stream socket.
    void create();
    // Accepts one pending connection and returns its handle.
    int acceptConnection(sockaddr_in& peerAddress);

    // The platform results: bytes moved, 0 at end of stream (receive), -1 on error.
    ssize_t receive(void* buffer, size_t length);
    ssize_t sendSome(const void* bytes, size_t length);
    // Receives exactly length bytes; the end of stream closes the socket and throws ENOTCONN.
    void readExactly(void* buffer, size_t length);
    void writeAll(const void* bytes, size_t length);
    // Sends count bytes of file from *offset on and advances *offset: the platform's sendfile
    // over plain TCP (or kernel TLS), read and written through the TLS layer otherwise. The
    // count sent, -1 on error (errno set).
    ssize_t sendFile(int file, off_t* offset, size_t count);
    // Says that nothing more follows (the TLS close notification first) and shuts the sending
    // side down; the socket may still read.
    void shutdownWrite();
    // Bytes the kernel holds for reading without blocking (over TLS: encrypted bytes); 0 when
    // the query fails.
    uint32_t bytesAvailable() const;

    // Puts TLS under this connection, taking over session (a server session of TlsContext);
    // its handshake is the first thing on the line (see AsyncTCPSocket for the loop's part).
    void startTls(SSL* session);
    // The TLS layer, or null for plain TCP.
    TlsStream* tls() const noexcept { return mTls.get(); }
    // True while a TLS handshake has yet to complete.
    bool tlsHandshaking() const noexcept { return mTls && !mTls->established(); }

    void setLinger(bool on);
    int sendBufferSize() const;
    int receiveBufferSize() const;
    int pendingError() const;

    int handle() const noexcept { return mHandle; }
    bool isConnected() const noexcept { return mConnected; }
    bool isListening() const noexcept { return mListening; }
    // Dotted text of the peer's IPv4 address.
    const char* peerAddressText() const noexcept { return mPeerAddressText; }
    // The peer address as stored in the socket address (network byte order).
    uint32_t peerAddress() const noexcept { return mPeerAddress; }
    uint16_t peerPort() const noexcept { return mPeerPort; }
    // The locally bound port (host order); 0 when not bound.
    uint16_t localPort() const;

protected:
    void closeHandle() noexcept;
    void setPeer(uint32_t networkAddress, uint16_t port);

    int mHandle = -1;
    char mPeerAddressText[18] = {};
    uint32_t mPeerAddress = 0; // network byte order
    uint16_t mPeerPort = 0;    // host order
    bool mConnected = false;
    bool mListening = false;
    std::unique_ptr<TlsStream> mTls; // null: plain TCP
};
