// A decoded path never holds an element that could leave the shared folder, and every name it
// holds came from inside the field.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLObjectList list;
    const HLField field = list.addField(FieldFilePath, size, data);
    const std::vector<std::string> path = field.fieldPath();
    size_t used = 2; // the count
    for (const std::string& name : path) {
        if (name == ".." || name.find_first_of("/\\") != std::string::npos) {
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
