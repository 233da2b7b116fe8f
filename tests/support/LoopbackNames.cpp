#include "LoopbackNames.h"

#include <arpa/inet.h>

std::optional<uint32_t> LoopbackNames::forward(const std::string& hostName) {
    if (hostName == "localhost")
        return htonl(INADDR_LOOPBACK);
    return std::nullopt;
}

std::string LoopbackNames::reverse(uint32_t address) {
    return address == htonl(INADDR_LOOPBACK) ? "localhost" : "";
}

LoopbackNames& LoopbackNames::instance() {
    static LoopbackNames names;
    return names;
}
