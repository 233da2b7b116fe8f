// A decoded path never holds an element that could leave the shared folder or name something
// else than it says, and every name it holds came from inside the field.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLObjectList list;
    const HLField field = list.addField(FieldFilePath, size, data);
    const std::vector<std::string> path = field.fieldPath();
    // The checked form rejects exactly what falls back to the shared folder.
    const auto checked = field.checkedFieldPath();
    if (checked ? *checked != path : !path.empty()) {
        __builtin_trap();
    }
    size_t used = 2; // the count
    for (const std::string& name : path) {
        if (!isValidPathElement(name) || name == "." || name == ".." || name.empty() ||
            name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
            name.rfind(".Trash", 0) == 0) {
            __builtin_trap();
        }
        used += 3 + name.size();
    }
    if (!path.empty() &&
        (used > field.length() || path.size() > (size_t{data[0]} << 8 | data[1]))) {
        __builtin_trap();
    }
    return 0;
}
