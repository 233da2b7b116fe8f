#include "net/NumericAddress.h"

#include <arpa/inet.h>

namespace {

bool isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexLetterValue(char c) {
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<uint32_t> parseNumericIPv4(std::string_view text) {
    // Anything above this cannot fit in any part; saturating there keeps huge numbers refused
    // without overflowing.
    constexpr uint64_t kTooLarge = uint64_t{1} << 33;

    uint64_t parts[4] = {};
    size_t count = 0;
    size_t pos = 0;
    for (;;) {
        uint64_t base = 10;
        if (pos < text.size() && text[pos] == '0') {
            ++pos;
            if (pos < text.size() && (text[pos] == 'x' || text[pos] == 'X')) {
                base = 16;
                ++pos;
            } else {
                base = 8;
            }
        }
        // Digits 0-9 count with their face value in every base ("08" is 8), as the old
        // resolvers read them; a part without digits is 0.
        uint64_t value = 0;
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            int digit = -1;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (base == 16) {
                digit = hexLetterValue(c);
            }
            if (digit < 0) {
                break;
            }
            value = value * base + static_cast<uint64_t>(digit);
            if (value > kTooLarge) {
                value = kTooLarge;
            }
        }
        if (pos < text.size() && text[pos] == '.') {
            if (count == 3 || value > 0xff) {
                return std::nullopt;
            }
            parts[count++] = value;
            ++pos;
            continue;
        }
        parts[count++] = value;
        break;
    }
    for (; pos < text.size(); ++pos) {
        if (!isWhiteSpace(text[pos])) {
            return std::nullopt;
        }
    }

    // The last part fills the bytes the earlier ones left.
    const uint64_t lastLimit[4] = {0xffffffff, 0xffffff, 0xffff, 0xff};
    const uint64_t last = parts[count - 1];
    if (last > lastLimit[count - 1]) {
        return std::nullopt;
    }
    uint64_t address = last;
    for (size_t i = 0; i + 1 < count; ++i) {
        address |= parts[i] << (24 - 8 * i);
    }
    return htonl(static_cast<uint32_t>(address));
}
