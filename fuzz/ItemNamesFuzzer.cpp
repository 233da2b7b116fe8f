// Item names a modern client sends, and names found on disk: whatever the bytes, the shown form
// is UTF-8, a stored name is reached by the text it is shown as, a new name comes back as typed,
// and a name that must not reach the file system is invalid in every form.
//
// Input: the bytes of one name, read both as a stored name and as a sent one.
#include "protocol/Charset.h"
#include "protocol/HLPacket.h"
#include "protocol/ItemNames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string shown = modernName(bytes);
    if (!isValidUtf8(shown))
        __builtin_trap();
    const auto reached = storedNameCandidates(shown);
    if (isValidPathElement(bytes) &&
        std::find(reached.begin(), reached.end(), bytes) == reached.end())
        __builtin_trap();

    const std::string text = modernTextToUtf8(bytes);
    const std::string stored = storedName(bytes);
    if (modernName(stored) != text)
        __builtin_trap();
    const bool valid = isValidPathElement(bytes);
    if (isValidPathElement(text) != valid || isValidPathElement(stored) != valid)
        __builtin_trap();
    const auto candidates = storedNameCandidates(bytes);
    if (candidates.empty() == valid)
        __builtin_trap();
    if (valid && candidates.front() != stored)
        __builtin_trap();
    for (const std::string& candidate : candidates)
        if (!isValidPathElement(candidate) || modernName(candidate) != text)
            __builtin_trap();
    return 0;
}
