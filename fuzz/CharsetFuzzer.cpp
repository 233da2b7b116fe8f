// The text conversions that read modern clients' bytes: whatever arrives, what comes out is
// well-formed, within its limit and never throws.
//
// Input: a limit (one byte), then the client's text.
#include "protocol/Charset.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t limit = data[0];

    const std::string utf8 = modernTextToUtf8(text);
    if (!isValidUtf8(utf8))
        __builtin_trap();
    if (isValidUtf8(text) && utf8 != text)
        __builtin_trap();

    const std::string_view cut = cutAtCharacter(utf8, limit);
    if (cut.size() > limit && cut.size() != utf8.size())
        __builtin_trap();
    if (utf8.compare(0, cut.size(), cut) != 0 || !isValidUtf8(cut))
        __builtin_trap();

    // A cut that counted bytes loses at most the character it split.
    const std::string_view byBytes = std::string_view(utf8).substr(0, limit);
    const std::string_view mended = withoutCutCharacter(byBytes);
    if (!isValidUtf8(mended) || byBytes.size() - mended.size() > 3)
        __builtin_trap();

    // The old clients' form always reads back as text, and keeps ASCII as it was.
    const std::string cp932 = toCP932Lossy(utf8);
    if (cp932ToUtf8(cp932).find("\xEF\xBF\xBD") != std::string::npos &&
        utf8.find("\xEF\xBF\xBD") == std::string::npos)
        __builtin_trap();
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && cp932 != text)
        __builtin_trap();
    (void)toCP932Lossy(text);
    return 0;
}
