/*
 * Decodes the opening bytes of a transfer connection: helloLength tells from the first 16 how many
 * to collect, and parseTransferHello then reads them all.
 */
#include "transfers/TransferHello.h"

namespace {

constexpr uint32_t kHTXF = 0x48545846;

// Takes at most 8 bytes, the most significant first: 01 02 gives 258.
uint64_t bigEndian(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value << 8 | p[i];
    return value;
}

} // namespace

bool TransferHello::namesTransfer() const {
    return protocol == kHTXF && reference != 0;
}

uint64_t TransferHello::announced() const {
    return (flags & FlagLength) && length != 0 ? length : dataSize;
}

size_t helloLength(const uint8_t* first) {
    return (bigEndian(first + 14, 2) & FlagLength) ? kLongHelloSize : kHelloSize;
}

TransferHello parseTransferHello(const uint8_t* bytes) {
    TransferHello hello;
    hello.protocol = static_cast<uint32_t>(bigEndian(bytes, 4));
    hello.reference = static_cast<uint32_t>(bigEndian(bytes + 4, 4));
    hello.dataSize = static_cast<uint32_t>(bigEndian(bytes + 8, 4));
    hello.flags = static_cast<uint16_t>(bigEndian(bytes + 14, 2));
    // Without the flag, bytes past the sixteenth are not touched and length stays 0.
    if (hello.flags & FlagLength)
        hello.length = bigEndian(bytes + kHelloSize, 8);
    return hello;
}
