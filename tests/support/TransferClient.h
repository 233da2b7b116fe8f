// A blocking client for the transfer port (port + 1) and the bytes that cross it: the 16-byte
// opening, the flattened file an upload sends and the header a download receives. Every byte
// layout here is written out by hand, so the tests do not lean on the server's codec.
#pragma once

#include "TestClient.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

class TransferClient {
public:
    static constexpr int kDefaultTimeoutMs = TestClient::kDefaultTimeoutMs;

    // Connects to 127.0.0.1:transferPort, from sourceAddress when given.
    bool connect(uint16_t transferPort, const char* sourceAddress = nullptr) {
        return mSocket.connect(transferPort, sourceAddress);
    }
    // The same over TLS (the TLS transfer port; any certificate accepted).
    bool connectTls(uint16_t transferPort, const char* sourceAddress = nullptr) {
        TlsClientOptions options;
        if (sourceAddress)
            options.sourceAddress = sourceAddress;
        return mSocket.connectTls(transferPort, options);
    }
    void close() { mSocket.close(); }
    bool isOpen() const { return mSocket.isOpen(); }

    // "HTXF", reference, data size, 0.
    static std::string handshakeBytes(uint32_t reference, uint32_t dataSize);
    // Sends the opening, cut into pieces of these sizes (the rest, if any, in one more piece),
    // with a short pause between pieces so each can arrive on its own.
    bool sendHandshake(uint32_t reference, uint32_t dataSize = 0,
                       std::initializer_list<size_t> pieces = {});
    bool sendRaw(std::string_view bytes) { return mSocket.sendRaw(bytes.data(), bytes.size()); }

    // Exactly n bytes; nullopt on time-out or when the connection closes first.
    std::optional<std::string> readExactly(size_t n, int timeoutMs = kDefaultTimeoutMs);
    // Every byte until the server closes the connection; nullopt on time-out or when more
    // than limit bytes arrive.
    std::optional<std::string> readUntilClosed(int timeoutMs = kDefaultTimeoutMs,
                                               size_t limit = 64u << 20);
    // True when the server closes the connection within the time (bytes are dropped).
    bool waitClosed(int timeoutMs = kDefaultTimeoutMs) { return mSocket.waitClosed(timeoutMs); }
    // Ends the sending side only: the server reads the end of the stream.
    void finishSending();

private:
    TestClient mSocket;
};

namespace transferbytes {

// The 58-byte resume record: one DATA fork of size bytes.
std::string resumeData(uint32_t size);

// The header a download of kind 0 begins with, 130 + name length bytes: both dates the start
// of 1904, no comment, and dataSize bytes of data fork to follow.
std::string downloadHeader(std::string_view type, std::string_view creator, std::string_view name,
                           uint32_t dataSize);

// What a download's header says, read back from its bytes.
struct DownloadHeader {
    std::string type, creator, name;
    uint32_t infoSize = 0;
    uint32_t dataSize = 0;
    size_t length = 0; // bytes of the header
};
// Reads the header at the front of bytes; nullopt when they do not hold a whole one.
std::optional<DownloadHeader> parseDownloadHeader(std::string_view bytes);

// The stream an uploading client sends: a flattened file with an INFO fork of this type code
// and name, a "MACR" fork before the data fork when resourceFork is given, and data. A
// resumed upload sends only the bytes the server lacks, with the data fork sized for them.
std::string uploadStream(std::string_view type, std::string_view name, std::string_view data,
                         const std::optional<std::string>& resourceFork = std::nullopt);
// Bytes of the stream before the data.
size_t uploadHeaderLength(std::string_view name,
                          const std::optional<std::string>& resourceFork = std::nullopt);

// length bytes that differ from position to position, so a shifted or repeated piece shows.
std::string patterned(size_t length, unsigned seed = 0);

} // namespace transferbytes
