// Feeds a byte stream, cut into pieces at fuzzer-chosen places, through the framing of one
// connection: handshake, headers and data parts.
#include "protocol/HLSocket.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Sink : HLSocketCallback {
    size_t transactions = 0;
    void onTransaction(HLPacket& t) override {
        ++transactions;
        // Every delivered field must lie inside what was announced.
        uint32_t size = 2;
        for (const HLField& f : t)
            size += 4u + f.length();
        if (size != t.encodedSize() - HLPacket::kHeaderSize || size > 2 + 65534 + 4)
            __builtin_trap();
    }
    void onConnectionClosed() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return 0;
    {
        sockaddr_in peer{};
        HLSocket socket(pair[0], peer);
        Sink sink;
        socket.setCallback(&sink);
        // The first byte picks the piece size, so the same stream is tried split many ways.
        size_t piece = 1 + data[0] % 64;
        size_t pos = 1;
        while (pos < size && socket.isConnected()) {
            size_t n = std::min(piece, size - pos);
            socket.inputBuffer().append(data + pos, static_cast<uint32_t>(n));
            try {
                socket.onData();
            } catch (const std::exception&) {
                break; // a failed handshake reply: the server loop would log it
            }
            pos += n;
            piece = 1 + (piece * 7 + data[pos % size]) % 257;
        }
        if (socket.isConnected() && socket.inputBuffer().size() > 2 * (20 + 65534) + 12)
            __builtin_trap(); // the framing must never hoard more than one partial transaction
    }
    ::close(pair[1]); // the peer's end only ever receives the 8-byte handshake reply
    return 0;
}
