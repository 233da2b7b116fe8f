/*
 * Drives the client side of a file transfer over a TestClient socket, and builds and parses the
 * byte records that cross it. The socket methods work the same over plain TCP and TLS because they
 * use only the handle TestClient holds. The record builders are layered: small helpers make the
 * file header, fork headers and INFO fork, and the download and upload functions join them in wire
 * order. The parser relies on the same offsets, so a change to one layout must be made in both.
 */
#include "TransferClient.h"

#include "WireBytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using wirebytes::u16;
using wirebytes::u32;

std::string TransferClient::handshakeBytes(uint32_t reference, uint32_t dataSize) {
    return "HTXF" + u32(reference) + u32(dataSize) + u32(0);
}

bool TransferClient::sendHandshake(uint32_t reference, uint32_t dataSize,
                                   std::initializer_list<size_t> pieces) {
    const std::string bytes = handshakeBytes(reference, dataSize);
    size_t at = 0;
    for (size_t piece : pieces) {
        // Cuts a piece down to what is left. Sizes {4, 20} send 4 and then 12 bytes, while {3, 5}
        // send 3 and 5 and leave 8 for the last send.
        piece = std::min(piece, bytes.size() - at);
        if (!sendRaw(std::string_view(bytes).substr(at, piece)))
            return false;
        at += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return at == bytes.size() || sendRaw(std::string_view(bytes).substr(at));
}

std::optional<std::string> TransferClient::readExactly(size_t n, int timeoutMs) {
    auto bytes = mSocket.readExactly(n, timeoutMs);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> TransferClient::readUntilClosed(int timeoutMs, size_t limit) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole stream, so a server that keeps trickling bytes cannot extend the
    // wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    char buffer[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd pfd{mSocket.handle(), POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        ssize_t k = ::recv(mSocket.handle(), buffer, sizeof buffer, 0);
        if (k < 0 && errno == EINTR)
            continue;
        // Both cases return what has arrived, so the caller has to check the length to know
        // whether the stream was complete.
        if (k <= 0) // the end, or a reset after the server closed
            return got;
        got.append(buffer, static_cast<size_t>(k));
        // Exactly limit bytes are still accepted. Past that, as on a time-out, the bytes read so
        // far are dropped.
        if (got.size() > limit)
            return std::nullopt;
    }
}

// Over TLS this ends the test's side of the socket pair; the tunnel then sends the close
// notification and reading still works.
void TransferClient::finishSending() {
    ::shutdown(mSocket.handle(), SHUT_WR);
}

namespace transferbytes {

namespace {

std::string zeros(size_t n) {
    return std::string(n, '\0');
}

uint32_t u32At(std::string_view bytes, size_t at) {
    // The step through uint8_t keeps a byte such as 0xFF from being sign-extended where char is
    // signed. The caller makes sure that four bytes exist at this position.
    auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[at + i])}; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint16_t u16At(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) << 8 |
                                 static_cast<uint8_t>(bytes[at + 1]));
}

// 16 bytes when type has its four characters, with the fork's size in the last four, at offset 12.
std::string forkHeader(std::string_view type, size_t size) {
    return std::string(type) + u32(0) + u32(0) + u32(static_cast<uint32_t>(size));
}

// The start of 1904: year, milliseconds, seconds.
const std::string kNoDate = u16(1904) + u16(0) + u32(0);

// The fixed fields take 70 bytes, then come the name's length, the name and a closing zero, which
// makes 74 bytes plus the name.
std::string infoFork(std::string_view type, std::string_view creator, std::string_view name) {
    return "AMAC" + std::string(type) + std::string(creator) + u32(0) + u32(0x100) + zeros(32) +
           kNoDate + kNoDate + u16(0) + u16(static_cast<unsigned>(name.size())) +
           std::string(name) + u16(0);
}

std::string fileHeader(unsigned forkCount) {
    return "FILP" + u16(1) + zeros(16) + u16(forkCount);
}

} // namespace

std::string resumeData(uint32_t size) {
    return "RFLT" + u16(1) + zeros(34) + u16(1) + "DATA" + u32(size) + zeros(8);
}

std::string downloadHeader(std::string_view type, std::string_view creator, std::string_view name,
                           uint32_t dataSize) {
    // Built first because its size goes into the header before it. A name of 8 characters gives an
    // INFO fork of 82 bytes and a header of 24 + 16 + 82 + 16 = 138.
    std::string info = infoFork(type, creator, name);
    return fileHeader(2) + forkHeader("INFO", info.size()) + info + forkHeader("DATA", dataSize);
}

std::optional<DownloadHeader> parseDownloadHeader(std::string_view bytes) {
    // After the file header, the INFO fork header and the INFO fork's fixed fields.
    constexpr size_t kNameLengthAt = 24 + 16 + 70;
    // Guards the fixed offsets read below: substr throws when it starts past the end, and u32At
    // and u16At check nothing.
    if (bytes.size() < kNameLengthAt + 2 || bytes.substr(0, 4) != "FILP" ||
        bytes.substr(24, 4) != "INFO")
        return std::nullopt;
    DownloadHeader header;
    header.infoSize = u32At(bytes, 36);
    header.type = std::string(bytes.substr(44, 4));
    header.creator = std::string(bytes.substr(48, 4));
    size_t nameLength = u16At(bytes, kNameLengthAt);
    // The INFO fork starts at 40, so its own size tells where the next fork header is: 40 + 82 =
    // 122 for a name of 8 characters.
    size_t dataHeaderAt = 40 + header.infoSize;
    // The name has to end inside the INFO fork, and the DATA header must follow directly. A stream
    // with a "MACR" fork between them is therefore rejected.
    if (bytes.size() < dataHeaderAt + 16 || kNameLengthAt + 2 + nameLength > dataHeaderAt ||
        bytes.substr(dataHeaderAt, 4) != "DATA")
        return std::nullopt;
    header.name = std::string(bytes.substr(kNameLengthAt + 2, nameLength));
    header.dataSize = u32At(bytes, dataHeaderAt + 12);
    header.length = dataHeaderAt + 16;
    return header;
}

std::string uploadStream(std::string_view type, std::string_view name, std::string_view data,
                         const std::optional<std::string>& resourceFork) {
    std::string info = infoFork(type, "????", name);
    std::string stream = fileHeader(resourceFork ? 3 : 2) + forkHeader("INFO", info.size()) + info;
    if (resourceFork)
        stream += forkHeader("MACR", resourceFork->size()) + *resourceFork;
    // The data fork comes last, so everything before its bytes counts as header.
    return stream + forkHeader("DATA", data.size()) + std::string(data);
}

size_t uploadHeaderLength(std::string_view name, const std::optional<std::string>& resourceFork) {
    // The length does not depend on the type's value, so any four characters do. An 8-character
    // name gives 138 bytes, or 164 with a resource fork of 10 bytes.
    return uploadStream("????", name, "", resourceFork).size();
}

std::string patterned(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    // Adding 1 keeps seed 0 from starting at state 0. The same seed gives the same bytes on each
    // call.
    uint32_t state = 2654435761u * (seed + 1);
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, the lowest byte after 256 steps, so a
        // higher byte is taken.
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

} // namespace transferbytes
