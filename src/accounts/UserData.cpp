/*
 * Converts an account to and from a fixed-size binary record whose fields sit at fixed offsets.
 * Encoding fills a zeroed buffer in place; decoding first cuts or pads its input to the same size,
 * so both directions can index without checking bounds. Numbers are stored high byte first, and a
 * text is a two-byte length followed by its bytes.
 */
#include "accounts/UserData.h"

#include <algorithm>
#include <cstdint>

namespace {

// Offsets of the fields in the file; everything between them is zero.
constexpr size_t kAccessOffset = 4;
constexpr size_t kSpareOffset = 424;
constexpr size_t kNameOffset = 528;
constexpr size_t kLoginOffset = 664;
// The last text ends at 700 + 2 + 31 = 733 at most, inside the 734-byte record.
constexpr size_t kPasswordOffset = 700;

void putU16(std::string& out, size_t at, size_t value) {
    out[at] = static_cast<char>((value >> 8) & 0xff);
    out[at + 1] = static_cast<char>(value & 0xff);
}

// Writes the length word and the text (cut to 31 bytes); invert complements every byte.
void putText(std::string& out, size_t at, std::string_view text, bool invert) {
    size_t n = std::min(text.size(), kUserDataMaxText);
    putU16(out, at, n);
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<uint8_t>(text[i]);
        out[at + 2 + i] = static_cast<char>(invert ? 255 - b : b);
    }
}

std::string getText(const std::string& in, size_t at, bool invert) {
    // The casts keep bytes above 127 from being sign-extended into the length. Stored bytes 1 and
    // 0 give 256, which is then cut to 31.
    size_t n = (static_cast<uint8_t>(in[at]) << 8) | static_cast<uint8_t>(in[at + 1]);
    n = std::min(n, kUserDataMaxText);
    std::string text = in.substr(at + 2, n);
    // Complementing twice restores the byte: 65 is stored as 190 and 255 - 190 is 65 again.
    if (invert)
        for (char& c : text)
            c = static_cast<char>(255 - static_cast<uint8_t>(c));
    return text;
}

} // namespace

std::string encodeUserData(const Account& account) {
    std::string out(kUserDataSize, '\0');
    std::copy_n(account.access.bytes(), AccessBits::kSize, out.begin() + kAccessOffset);
    for (int i = 0; i < 4; ++i)
        out[kSpareOffset + i] = static_cast<char>((account.spare >> (24 - 8 * i)) & 0xff);
    putText(out, kNameOffset, account.name, false);
    putText(out, kLoginOffset, account.login, false);
    putText(out, kPasswordOffset, account.password, true);
    return out;
}

void decodeUserData(std::string_view bytes, Account& account) {
    // Padding a short file to full size lets every field read the same way.
    std::string in(bytes.substr(0, kUserDataSize));
    in.resize(kUserDataSize, '\0');
    account.access = AccessBits::fromBytes(
        reinterpret_cast<const uint8_t*>(in.data()) + kAccessOffset, AccessBits::kSize);
    uint32_t spare = 0;
    for (int i = 0; i < 4; ++i)
        spare = (spare << 8) | static_cast<uint8_t>(in[kSpareOffset + i]);
    account.spare = spare;
    account.name = getText(in, kNameOffset, false);
    account.password = getText(in, kPasswordOffset, true);
}
