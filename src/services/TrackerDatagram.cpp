#include "services/TrackerDatagram.h"

#include <algorithm>

namespace {

void appendU16(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void appendText(std::string& out, std::string_view text) {
    const size_t length = std::min<size_t>(text.size(), 255);
    out += static_cast<char>(length);
    out.append(text.substr(0, length));
}

} // namespace

std::string trackerDatagram(uint16_t port, uint64_t userCount, std::string_view name,
                            std::string_view description, std::string_view pass) {
    std::string out;
    out.reserve(15 + std::min<size_t>(name.size(), 255) +
                std::min<size_t>(description.size(), 255) + std::min<size_t>(pass.size(), 255));
    appendU16(out, 1);
    appendU16(out, port);
    appendU16(out, static_cast<uint32_t>(userCount & 0xFFFF));
    appendU16(out, 0);
    appendU16(out, kTrackerServerId >> 16);
    appendU16(out, kTrackerServerId & 0xFFFF);
    appendText(out, name);
    appendText(out, description);
    appendText(out, pass);
    return out;
}
