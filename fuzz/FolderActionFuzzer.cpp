// A folder download client's action, read from every prefix of the input as its bytes arrive:
// a prefix shorter than the action reads as "need more" and asks for no more bytes than the
// action takes, every longer one reads the same action, and a resume reads the offset the
// resume record of a download request would give.
#include "protocol/HLPacket.h"
#include "transfers/FolderItems.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ActionRead whole = readItemAction(data, size);
    if (whole.state == ReadState::NeedMore) {
        if (whole.length <= size)
            __builtin_trap();
        return 0;
    }
    if (whole.state == ReadState::Malformed) {
        if (size < kItemActionSize || (data[0] == 0 && data[1] >= 1 && data[1] <= 3))
            __builtin_trap();
        return 0;
    }
    if (whole.length > size ||
        (whole.action != ItemAction::Resume && whole.length != kItemActionSize))
        __builtin_trap();
    for (size_t n = 0; n <= size; ++n) {
        const ActionRead part = readItemAction(data, n);
        const bool shorter = n < whole.length;
        if (shorter != (part.state == ReadState::NeedMore) ||
            (shorter && (part.length > whole.length || part.length <= n)) ||
            (!shorter && (part.length != whole.length || part.action != whole.action ||
                          part.resumeOffset != whole.resumeOffset)))
            __builtin_trap();
    }
    if (whole.action == ItemAction::Resume) {
        HLObjectList list;
        const HLField record = list.addField(FieldResumeData, whole.length - 4, data + 4);
        uint32_t dataSize = 0, resourceSize = 0;
        record.fieldResumeSizes(dataSize, resourceSize);
        if (dataSize != whole.resumeOffset)
            __builtin_trap();
    } else if (whole.resumeOffset != 0) {
        __builtin_trap();
    }
    return 0;
}
