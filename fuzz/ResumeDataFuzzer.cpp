// A resume size other than 0 is the size word of an entry of that fork type lying wholly inside
// the field; anything that is not an "RFLT" record of at least 43 bytes gives 0 and 0.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool hasEntry(const HLField& field, const char* type, uint32_t size) {
    const uint8_t* bytes = field.data();
    const size_t forkCount = size_t{bytes[40]} << 8 | bytes[41];
    for (size_t i = 0; i < forkCount && 42 + 16 * (i + 1) <= field.length(); ++i) {
        const uint8_t* entry = bytes + 42 + 16 * i;
        const uint32_t entrySize = uint32_t{entry[4]} << 24 | uint32_t{entry[5]} << 16 |
                                   uint32_t{entry[6]} << 8 | entry[7];
        if (std::memcmp(entry, type, 4) == 0 && entrySize == size) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLObjectList list;
    const HLField field = list.addField(FieldResumeData, size, data);
    uint32_t dataSize = 0;
    uint32_t resourceSize = 0;
    field.fieldResumeSizes(dataSize, resourceSize);
    const bool record = field.length() >= 43 && std::memcmp(field.data(), "RFLT", 4) == 0;
    if (!record) {
        if (dataSize != 0 || resourceSize != 0) {
            __builtin_trap();
        }
        return 0;
    }
    if ((dataSize != 0 && !hasEntry(field, "DATA", dataSize)) ||
        (resourceSize != 0 && !hasEntry(field, "MACR", resourceSize))) {
        __builtin_trap();
    }
    return 0;
}
