// Any bytes decode to a list whose fields are the input's own bytes, and whose encoding decodes
// back completely to the same encoding, with and without a transaction header.
#include "protocol/HLPacket.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    HLObjectList first;
    first.decodeFields(data, static_cast<uint32_t>(size));
    std::vector<uint8_t> wire(first.encodedSize());
    first.encodeFields(wire.data(), static_cast<uint32_t>(wire.size()));
    if (first.fieldCount() > 0) {
        const size_t announced = static_cast<size_t>(data[0]) << 8 | data[1];
        if (first.fieldCount() > announced ||
            std::memcmp(wire.data() + 2, data + 2, wire.size() - 2) != 0) {
            __builtin_trap();
        }
    }

    HLPacket second(TranChatMessage, 1);
    if (!second.decodeFields(wire.data(), static_cast<uint32_t>(wire.size())) ||
        second.fieldCount() != first.fieldCount()) {
        __builtin_trap();
    }
    std::vector<uint8_t> packet(second.encodedSize());
    uint32_t capacity = static_cast<uint32_t>(packet.size());
    second.encode(packet.data(), capacity);
    HLPacket header;
    const HLHeaderSizes sizes = header.decodeHeader(packet.data());
    if (capacity != packet.size() || sizes.totalSize != wire.size() ||
        sizes.dataSize != wire.size() ||
        std::memcmp(packet.data() + HLPacket::kHeaderSize, wire.data(), wire.size()) != 0) {
        __builtin_trap();
    }
    return 0;
}
