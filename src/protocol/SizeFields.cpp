/*
 * Writes and reads the 64-bit size fields byte by byte, so the result does not depend on the
 * machine's byte order.
 */
#include "protocol/SizeFields.h"

#include "protocol/HLProtocol.h"

void addInt64Field(HLObjectList& list, uint16_t id, uint64_t value) {
    uint8_t bytes[8];
    // Filled from the back, lowest byte first: 0x0102 becomes six zero bytes, then 01 02.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    list.addField(id, sizeof bytes, bytes);
}

void addSizeFields(HLObjectList& list, uint16_t legacyId, uint16_t wideId, uint64_t value,
                   bool wide) {
    list.addIntField(legacyId, clampedSize(value), 4);
    if (wide)
        addInt64Field(list, wideId, value);
}

std::optional<uint64_t> fieldInt64(const HLField& field) {
    // A ninth byte would shift the highest one out of value unnoticed.
    if (field.length() == 0 || field.length() > 8)
        return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i < field.length(); ++i)
        value = value << 8 | field.data()[i];
    return value;
}

bool hasLargeFileFields(const HLObjectList& request) {
    for (uint16_t id :
         {FieldFileSize64, FieldOffset64, FieldTransferSize64, FieldFolderCount64})
        if (request.lastField(id))
            return true;
    return false;
}
