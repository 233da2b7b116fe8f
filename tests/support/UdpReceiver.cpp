#include "UdpReceiver.h"

#include "OnePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

UdpReceiver::UdpReceiver(const char* address, uint16_t port)
    : mFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (mFd >= 0)
            ::close(mFd);
        throw std::runtime_error("bind");
    }
    socklen_t length = sizeof at;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&at), &length);
    mPort = ntohs(at.sin_port);
}

UdpReceiver::~UdpReceiver() {
    ::close(mFd);
}

std::optional<std::string> UdpReceiver::receive(std::chrono::milliseconds wait) {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1)
        return std::nullopt;
    char bytes[2048];
    const ssize_t got = ::recv(mFd, bytes, sizeof bytes, 0);
    return got < 0 ? std::nullopt : std::optional<std::string>(std::string(bytes, got));
}

std::vector<std::unique_ptr<UdpReceiver>>
receiversOnOnePort(const std::vector<const char*>& addresses) {
    return onOnePort<UdpReceiver>(addresses.size(), [&](size_t i, uint16_t port) {
        return std::make_unique<UdpReceiver>(addresses[i], port);
    });
}
