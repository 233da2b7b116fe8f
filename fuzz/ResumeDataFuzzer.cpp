// A resume size other than 0 is the size word of an entry of that fork type lying wholly inside
// the field; anything that is not an "RFLT" record of at least 43 bytes gives 0 and 0. The
// large-file reading finds the same entries, with the first reserved word as the high half.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

uint32_t word(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool hasEntry(const HLField& field, const char* type, uint64_t size, bool wide) {
    const uint8_t* bytes = field.data();
    const size_t forkCount = size_t{bytes[40]} << 8 | bytes[41];
    for (size_t i = 0; i < forkCount && 42 + 16 * (i + 1) <= field.length(); ++i) {
        const uint8_t* entry = bytes + 42 + 16 * i;
        const uint64_t entrySize = (wide ? uint64_t{word(entry + 8)} << 32 : 0) | word(entry + 4);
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
    uint64_t dataSize64 = 0;
    uint64_t resourceSize64 = 0;
    field.fieldResumeSizes64(dataSize64, resourceSize64);
    // The same entries: the low halves are the older reading.
    if (static_cast<uint32_t>(dataSize64) != dataSize ||
        static_cast<uint32_t>(resourceSize64) != resourceSize) {
        __builtin_trap();
    }
    const bool record = field.length() >= 43 && std::memcmp(field.data(), "RFLT", 4) == 0;
    if (!record) {
        if (dataSize != 0 || resourceSize != 0 || dataSize64 != 0 || resourceSize64 != 0) {
            __builtin_trap();
        }
        return 0;
    }
    if ((dataSize != 0 && !hasEntry(field, "DATA", dataSize, false)) ||
        (resourceSize != 0 && !hasEntry(field, "MACR", resourceSize, false)) ||
        (dataSize64 != 0 && !hasEntry(field, "DATA", dataSize64, true)) ||
        (resourceSize64 != 0 && !hasEntry(field, "MACR", resourceSize64, true))) {
        __builtin_trap();
    }
    return 0;
}
