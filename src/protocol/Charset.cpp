#include "protocol/Charset.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <iterator>
#include <stdexcept>

namespace {

// One iconv descriptor per call: conversions are rare (start-up, log lines) and this keeps
// them free of shared state between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : mCd(::iconv_open(to, from)) {
        if (mCd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("no conversion from ") + from + " to " + to);
    }
    ~Converter() { ::iconv_close(mCd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    iconv_t get() const { return mCd; }

private:
    iconv_t mCd;
};

bool isAscii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::string toCP932(std::string_view utf8) {
    auto cp932 = cp932Form(utf8);
    if (!cp932)
        throw std::runtime_error("text has no CP932 form: " + std::string(utf8));
    return *cp932;
}

namespace {

// bytes converted in one go into at most capacity bytes; none when a sequence has no form in
// the other set.
std::optional<std::string> convertWhole(const char* to, const char* from, std::string_view bytes,
                                        size_t capacity) {
    Converter cd(to, from);
    std::string out(capacity, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    if (::iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1))
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace

std::optional<std::string> cp932Form(std::string_view utf8) {
    if (isAscii(utf8))
        return std::string(utf8);
    if (!isValidUtf8(utf8))
        return std::nullopt;
    // No character takes more bytes in CP932 than in UTF-8.
    return convertWhole("CP932", "UTF-8", utf8, utf8.size() + 8);
}

std::optional<std::string> cp932Reading(std::string_view bytes) {
    if (isAscii(bytes))
        return std::string(bytes);
    // A CP932 character takes at most three bytes in UTF-8 (a half-width one, one byte).
    return convertWhole("UTF-8", "CP932", bytes, bytes.size() * 3 + 8);
}

std::string cp932ToUtf8(std::string_view bytes) {
    // Most names and lines are ASCII, the same in both: no converter for them.
    if (isAscii(bytes))
        return std::string(bytes);
    Converter cd("UTF-8", "CP932");
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 8);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* dst = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = ::iconv(cd.get(), &in, &inLeft, &dst, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // An invalid or cut-off sequence: show one replacement character for its first
            // byte and go on after it.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    return out;
}

namespace {

// The characters of MacRoman bytes 0x80 to 0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of the well-formed UTF-8 character at the start of bytes, or 0 when it is not one.
size_t utf8CharacterSize(std::string_view bytes) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    size_t size;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < size || at(1) < low || at(1) > high)
        return 0;
    for (size_t i = 2; i < size; ++i)
        if ((at(i) & 0xC0) != 0x80)
            return 0;
    return size;
}

// The character of one well-formed UTF-8 sequence.
char32_t codePointOf(std::string_view sequence) {
    auto at = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 1)
        return at(0);
    char32_t c = at(0) & (0x7F >> sequence.size());
    for (size_t i = 1; i < sequence.size(); ++i)
        c = c << 6 | (at(i) & 0x3F);
    return c;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t size = utf8CharacterSize(bytes);
        if (size == 0)
            return false;
        bytes.remove_prefix(size);
    }
    return true;
}

std::string toCP932Lossy(std::string_view utf8) {
    if (isAscii(utf8))
        return std::string(utf8);
    Converter cd("CP932", "UTF-8");
    std::string out;
    out.reserve(utf8.size() + 8);
    char buffer[8];
    while (!utf8.empty()) {
        size_t size = utf8CharacterSize(utf8);
        if (size == 0) {
            out += '?';
            utf8.remove_prefix(1);
            continue;
        }
        if (size == 1) {
            out += utf8[0];
        } else {
            // One character at a time, so that a character without a CP932 form costs only
            // itself.
            char* in = const_cast<char*>(utf8.data());
            size_t inLeft = size;
            char* dst = buffer;
            size_t outLeft = sizeof buffer;
            if (::iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1)) {
                ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
                out += '?';
            } else {
                out.append(buffer, sizeof buffer - outLeft);
            }
        }
        utf8.remove_prefix(size);
    }
    return out;
}

std::string macRomanToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        appendUtf8(out, byte < 0x80 ? byte : kMacRomanHigh[byte - 0x80]);
    }
    return out;
}

std::optional<std::string> macRomanForm(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const size_t size = utf8CharacterSize(utf8);
        if (size == 0)
            return std::nullopt;
        const char32_t c = codePointOf(utf8.substr(0, size));
        utf8.remove_prefix(size);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const char16_t* end = std::end(kMacRomanHigh);
        const char16_t* at = c > 0xFFFF ? end : std::find(std::begin(kMacRomanHigh), end, c);
        if (at == end)
            return std::nullopt;
        out += static_cast<char>(0x80 + (at - std::begin(kMacRomanHigh)));
    }
    return out;
}

std::string modernTextToUtf8(std::string_view bytes) {
    return isValidUtf8(bytes) ? std::string(bytes) : macRomanToUtf8(bytes);
}

std::string_view cutAtCharacter(std::string_view utf8, size_t maxBytes) {
    if (utf8.size() <= maxBytes)
        return utf8;
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return utf8.substr(0, end);
}

std::string_view cutCP932AtCharacter(std::string_view cp932, size_t maxBytes) {
    if (cp932.size() <= maxBytes)
        return cp932;
    size_t end = 0;
    while (end < maxBytes) {
        auto byte = static_cast<unsigned char>(cp932[end]);
        size_t size = (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC) ? 2 : 1;
        if (end + size > maxBytes)
            break;
        end += size;
    }
    return cp932.substr(0, end);
}

std::string_view withoutCutCharacter(std::string_view utf8) {
    // The last character starts at most three bytes before the end.
    size_t start = utf8.size();
    while (start > 0 && utf8.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(utf8[start]) & 0xC0) != 0x80)
            break;
    }
    if (start < utf8.size() && utf8CharacterSize(utf8.substr(start)) == 0)
        return utf8.substr(0, start);
    return utf8;
}
