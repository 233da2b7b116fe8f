/*
 * Folds a field's bytes into one number: 02 01 gives 0x0201, an empty field 0.
 */
#include "protocol/Capabilities.h"

uint64_t offeredCapabilities(const HLField& field) {
    if (field.length() > 8)
        return 0;
    uint64_t bits = 0;
    for (size_t i = 0; i < field.length(); ++i)
        bits = (bits << 8) | field.data()[i];
    return bits;
}
