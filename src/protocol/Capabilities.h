// The capability bits a modern client offers in its login (FieldCapabilities) and the ones the
// server grants for the session.
#pragma once

#include "protocol/HLPacket.h"

#include <cstdint>

enum CapabilityBit : uint64_t {
    CapabilityLargeFiles = 0x0001,
    CapabilityUtf8Text = 0x0002,
    CapabilityModernDates = 0x0200,
};

// Whether UTF-8 text is granted when asked: on once the session sends and reads its texts in
// UTF-8.
inline constexpr bool kGrantUtf8Text = true;

// The bits offered in field: a big-endian integer of any width up to 8 bytes (longer fields
// offer nothing).
uint64_t offeredCapabilities(const HLField& field);

// The bits granted for what was offered: a subset of it, since unknown bits are ignored, never
// refused.
constexpr uint64_t grantedCapabilities(uint64_t offered) {
    uint64_t supported = CapabilityLargeFiles | CapabilityModernDates;
    if (kGrantUtf8Text)
        supported |= CapabilityUtf8Text;
    return offered & supported;
}

// The login reply carries the granted bits in two bytes.
static_assert(grantedCapabilities(~uint64_t{0}) <= 0xFFFF);
