// The client bytes of large files outside the flattened file: the 64-bit size fields of a
// request and the transfer hello with its flags and its 8-byte length. A 64-bit field is a
// big-endian integer of 1 to 8 bytes and nothing else; the hello is 24 bytes exactly when its
// flags ask for the length, and every number in it is the bytes at its place.
//
// Input: the bytes of a request's data part (count and fields), also read as a hello.
#include "protocol/HLProtocol.h"
#include "protocol/SizeFields.h"
#include "transfers/TransferHello.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

uint64_t bigEndian(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value << 8 | p[i];
    return value;
}

void checkFields(const uint8_t* data, size_t size) {
    HLObjectList list;
    list.decodeFields(data, static_cast<uint32_t>(size));
    bool sizeField = false;
    for (HLField field : list) {
        std::optional<uint64_t> value = fieldInt64(field);
        const bool fits = field.length() >= 1 && field.length() <= 8;
        if (value.has_value() != fits ||
            (fits && *value != bigEndian(field.data(), field.length())))
            __builtin_trap();
        sizeField =
            sizeField || (field.id() >= FieldFileSize64 && field.id() <= FieldFolderCount64);
    }
    if (hasLargeFileFields(list) != sizeField)
        __builtin_trap();
}

void checkHello(const uint8_t* data, size_t size) {
    uint8_t bytes[kLongHelloSize] = {};
    std::memcpy(bytes, data, std::min(size, sizeof bytes));
    const size_t length = helloLength(bytes);
    const uint16_t flags = static_cast<uint16_t>(bigEndian(bytes + 14, 2));
    if (length != ((flags & FlagLength) ? kLongHelloSize : kHelloSize))
        __builtin_trap();
    const TransferHello hello = parseTransferHello(bytes);
    if (hello.reference != bigEndian(bytes + 4, 4) || hello.dataSize != bigEndian(bytes + 8, 4) ||
        hello.flags != flags ||
        hello.length != ((flags & FlagLength) ? bigEndian(bytes + 16, 8) : 0) ||
        hello.namesTransfer() != (std::memcmp(bytes, "HTXF", 4) == 0 && hello.reference != 0))
        __builtin_trap();
    // The length counts only when given and not 0.
    const uint64_t announced = hello.length != 0 ? hello.length : hello.dataSize;
    if (hello.announced() != announced)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkFields(data, size);
    checkHello(data, size);
    return 0;
}
