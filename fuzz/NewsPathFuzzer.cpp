// A news path is read within its bytes and its depth: every element came from inside the field,
// none is empty, and a refused path holds no elements.
#include "news/NewsWire.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t maxDepth = size > 0 ? data[0] % 20 : 16;
    const ParsedNewsPath parsed = parseNewsPath(bytes, maxDepth);
    if (parsed.problem != NewsPathProblem::None && !parsed.elements.empty())
        __builtin_trap();
    if (parsed.elements.size() > maxDepth)
        __builtin_trap();
    size_t used = 2;
    for (const std::string& name : parsed.elements) {
        if (name.empty() || name.size() > kMaxNewsNameBytes)
            __builtin_trap();
        if (bytes.substr(used + 3, name.size()) != name)
            __builtin_trap();
        used += 3 + name.size();
    }
    if (!parsed.elements.empty() && used > size)
        __builtin_trap();
    return 0;
}
