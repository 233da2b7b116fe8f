#pragma once

#include "TlsTunnel.h"
#include "protocol/HLPacket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One inbound transaction as the test client saw it: its exact bytes and their decoding.
struct ReceivedTransaction {
    std::vector<uint8_t> bytes; // header and data part, as they arrived
    HLPacket packet;            // type word, task number, error code and fields

    uint16_t id() const { return static_cast<uint16_t>(packet.typeWord() & 0xFFFF); }
    bool isReply() const { return packet.typeWord() == 0x00010000; }
    // Text of the last field with this id, or nullopt.
    std::optional<std::string> text(uint16_t fieldId) const;
    std::optional<uint32_t> integer(uint16_t fieldId) const;
};

// A small blocking Hotline client for loopback tests: it speaks the wire byte for byte and
// never waits longer than the time-out it is given.
class TestClient {
public:
    static constexpr int kDefaultTimeoutMs = 3000;

    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    TestClient(TestClient&& other) noexcept;

    // Connects to 127.0.0.1:port, from sourceAddress when given (any 127.x address).
    bool connect(uint16_t port, const char* sourceAddress = nullptr);
    // The same over TLS (any certificate accepted): everything else works as over plain TCP.
    bool connectTls(uint16_t port, const TlsClientOptions& options = {});
    // The TLS connection of connectTls, or null.
    const TlsTunnel* tls() const { return mTunnel.get(); }
    void close();
    bool isOpen() const { return mHandle >= 0; }

    // Sends bytes as they are; false when the connection is gone.
    bool sendRaw(const void* bytes, size_t length);
    bool sendRaw(const std::vector<uint8_t>& bytes) { return sendRaw(bytes.data(), bytes.size()); }
    // The 12 bytes of the client handshake.
    static std::vector<uint8_t> handshakeBytes();
    // Sends the handshake and expects the 8-byte answer "TRTP" 0.
    bool handshake();
    // Encodes and sends one transaction.
    bool send(const HLPacket& transaction);
    // Encodes a transaction into bytes without sending it.
    static std::vector<uint8_t> encode(const HLPacket& transaction);

    // A TranLogin request: nickname (102), icon (104), login and password (105, 106, scrambled)
    // when login is given, and the version (160) when not 0.
    static HLPacket loginRequest(const std::string& nickname,
                                 const std::optional<std::string>& login,
                                 const std::string& password = "", uint16_t version = 123,
                                 uint16_t icon = 128, uint32_t task = 1);
    // Sends that request and waits for its reply (the transactions before it are dropped).
    std::optional<ReceivedTransaction> login(const std::string& nickname,
                                             const std::optional<std::string>& login,
                                             const std::string& password = "",
                                             uint16_t version = 123);

    // Reads exactly n bytes; nullopt on time-out or when the connection closes first.
    std::optional<std::vector<uint8_t>> readExactly(size_t n, int timeoutMs = kDefaultTimeoutMs);
    // Reads one transaction; nullopt on time-out or close.
    std::optional<ReceivedTransaction> readTransaction(int timeoutMs = kDefaultTimeoutMs);
    // Reads transactions until one with this id (or a reply, for id 0) arrives.
    std::optional<ReceivedTransaction> waitFor(uint16_t id, int timeoutMs = kDefaultTimeoutMs);
    // True when the server closes the connection within the time-out (pending bytes are
    // read and dropped).
    bool waitClosed(int timeoutMs = kDefaultTimeoutMs);
    // True when nothing arrives within the time.
    bool quietFor(int ms);

    int handle() const { return mHandle; }

private:
    int mHandle = -1;
    std::unique_ptr<TlsTunnel> mTunnel; // over TLS: the thread behind mHandle
};
