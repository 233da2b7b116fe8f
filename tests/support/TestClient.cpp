#include "TestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

std::optional<std::string> ReceivedTransaction::text(uint16_t fieldId) const {
    auto field = packet.lastField(fieldId);
    if (!field)
        return std::nullopt;
    return field->fieldText();
}

std::optional<uint32_t> ReceivedTransaction::integer(uint16_t fieldId) const {
    auto field = packet.lastField(fieldId);
    if (!field)
        return std::nullopt;
    return field->fieldInt();
}

TestClient::~TestClient() {
    close();
}

TestClient::TestClient(TestClient&& other) noexcept
    : mHandle(other.mHandle), mTunnel(std::move(other.mTunnel)) {
    other.mHandle = -1;
}

bool TestClient::connectTls(uint16_t port, const TlsClientOptions& options) {
    close();
    mTunnel = TlsTunnel::open(port, options);
    if (!mTunnel)
        return false;
    mHandle = mTunnel->takeHandle();
    return true;
}

bool TestClient::connect(uint16_t port, const char* sourceAddress) {
    close();
    mHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mHandle < 0)
        return false;
    int on = 1;
    ::setsockopt(mHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (sourceAddress) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &local.sin_addr);
        if (::bind(mHandle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mHandle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close();
        return false;
    }
    return true;
}

void TestClient::close() {
    if (mHandle >= 0) {
        ::close(mHandle);
        mHandle = -1;
    }
    mTunnel.reset();
}

bool TestClient::sendRaw(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = ::send(mHandle, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> TestClient::handshakeBytes() {
    return {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
}

bool TestClient::handshake() {
    if (!sendRaw(handshakeBytes()))
        return false;
    auto reply = readExactly(8);
    return reply && *reply == std::vector<uint8_t>{'T', 'R', 'T', 'P', 0, 0, 0, 0};
}

std::vector<uint8_t> TestClient::encode(const HLPacket& transaction) {
    uint32_t size = transaction.encodedSize();
    std::vector<uint8_t> bytes(size);
    transaction.encode(bytes.data(), size);
    bytes.resize(size);
    return bytes;
}

bool TestClient::send(const HLPacket& transaction) {
    return sendRaw(encode(transaction));
}

std::optional<std::vector<uint8_t>> TestClient::readExactly(size_t n, int timeoutMs) {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        pollfd pfd{mHandle, POLLIN, 0};
        int r = ::poll(&pfd, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        ssize_t k = ::recv(mHandle, bytes.data() + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return std::nullopt;
        got += static_cast<size_t>(k);
    }
    return bytes;
}

std::optional<ReceivedTransaction> TestClient::readTransaction(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto header = readExactly(20, timeoutMs);
    if (!header)
        return std::nullopt;
    uint32_t dataSize = (uint32_t{(*header)[16]} << 24) | (uint32_t{(*header)[17]} << 16) |
                        (uint32_t{(*header)[18]} << 8) | (*header)[19];
    ReceivedTransaction received;
    received.bytes = *header;
    if (dataSize > 0) {
        auto data = readExactly(dataSize, remainingMs(deadline) + 1);
        if (!data)
            return std::nullopt;
        received.bytes.insert(received.bytes.end(), data->begin(), data->end());
    }
    received.packet.decodeHeader(received.bytes.data());
    received.packet.decodeFields(received.bytes.data() + 20, dataSize);
    return received;
}

std::optional<ReceivedTransaction> TestClient::waitFor(uint16_t id, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto t = readTransaction(remainingMs(deadline));
        if (!t)
            return std::nullopt;
        if ((id == 0 && t->isReply()) || (id != 0 && !t->isReply() && t->id() == id))
            return t;
    }
}

bool TestClient::waitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t sink[4096];
    while (true) {
        pollfd pfd{mHandle, POLLIN, 0};
        int r = ::poll(&pfd, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t k = ::recv(mHandle, sink, sizeof sink, 0);
        if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool TestClient::quietFor(int ms) {
    pollfd pfd{mHandle, POLLIN, 0};
    return ::poll(&pfd, 1, ms) == 0;
}

HLPacket TestClient::loginRequest(const std::string& nickname,
                                  const std::optional<std::string>& login,
                                  const std::string& password, uint16_t version, uint16_t icon,
                                  uint32_t task) {
    HLPacket request(107, task);
    if (login) {
        request.addTextField(105, *login, true);
        request.addTextField(106, password, true);
    }
    request.addTextField(102, nickname);
    request.addIntField(104, icon, 2);
    if (version != 0)
        request.addIntField(160, version, 2);
    return request;
}

std::optional<ReceivedTransaction> TestClient::login(const std::string& nickname,
                                                     const std::optional<std::string>& login,
                                                     const std::string& password,
                                                     uint16_t version) {
    if (!send(loginRequest(nickname, login, password, version)))
        return std::nullopt;
    return waitFor(0);
}
