// An uploading client's item header, read from every prefix of the input as its bytes arrive:
// a shorter prefix needs more, a complete header takes exactly its size word's bytes and, when
// its names can be written back, is the very header the server would write for that path; a
// header in the other layout is never taken for one.
#include "transfers/FolderItems.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const UploadItemHeader whole = readUploadItemHeader(data, size);
    if (whole.state == ReadState::NeedMore) {
        if (whole.length <= size)
            __builtin_trap();
        return 0;
    }
    const size_t length = 2 + (size_t{data[0]} << 8 | data[1]);
    if (whole.length != length || length > size)
        __builtin_trap();
    for (size_t n = 0; n < length; ++n)
        if (readUploadItemHeader(data, n).state != ReadState::NeedMore)
            __builtin_trap();
    if (whole.state == ReadState::Malformed) {
        if (!whole.elements.empty())
            __builtin_trap();
        return 0;
    }
    if (whole.otherLayout)
        __builtin_trap();
    std::string relative;
    bool writable = !whole.elements.empty();
    for (const std::string& element : whole.elements) {
        writable = writable && !element.empty() && element.find('/') == std::string::npos;
        relative += (relative.empty() ? "" : "/") + element;
    }
    if (writable && folderItemHeader(relative, whole.isFolder) !=
                        std::string(reinterpret_cast<const char*>(data), length))
        __builtin_trap();
    return 0;
}
