// Reads a record's fields by every encoding and their own nested records one level down, then
// checks that a record rebuilt from the decoded list decodes to the same fields.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>

namespace {

// Keeps the reads from being optimised away.
volatile uint32_t gSink;

void readEveryWay(const HLField& field) {
    uint32_t dataSize = 0;
    uint32_t resourceSize = 0;
    field.fieldResumeSizes(dataSize, resourceSize);
    gSink = field.fieldInt() + static_cast<uint32_t>(field.fieldText(31).size()) +
            static_cast<uint32_t>(field.fieldPath().size()) + dataSize + resourceSize;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLObjectList outer;
    const HLField record = outer.addField(FieldData, size, data);
    HLObjectList inner;
    record.decodeNested(inner);
    for (HLField field : inner) {
        readEveryWay(field);
        HLObjectList deeper;
        if (field.decodeNested(deeper)) {
            for (HLField nested : deeper) {
                readEveryWay(nested);
            }
        }
    }

    HLObjectList rebuilt;
    rebuilt.addNestedRecord(FieldData, inner);
    HLObjectList again;
    if (!rebuilt.field(0).decodeNested(again) || again.fieldCount() != inner.fieldCount()) {
        __builtin_trap();
    }
    for (size_t i = 0; i < inner.fieldCount(); ++i) {
        if (again.field(i).id() != inner.field(i).id() ||
            again.field(i).length() != inner.field(i).length()) {
            __builtin_trap();
        }
    }
    return 0;
}
