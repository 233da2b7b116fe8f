// A tracker as the registration sees it: a UDP socket on a loopback address that only receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class UdpReceiver {
public:
    // port 0 takes a free one. Throws std::runtime_error when it cannot be bound.
    UdpReceiver(const char* address, uint16_t port);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    uint16_t port() const { return mPort; }

    // The next datagram, or none within the wait.
    std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(3));

private:
    int mFd;
    uint16_t mPort = 0;
};

// Receivers on several loopback addresses sharing one port, as the registration sends every
// tracker's datagram to the same port.
std::vector<std::unique_ptr<UdpReceiver>>
receiversOnOnePort(const std::vector<const char*>& addresses);
