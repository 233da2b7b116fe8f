// The size fields of files of 4 GiB and more. A 32-bit size field carries 0xFFFFFFFF for a value
// it cannot hold, never the value cut modulo 2^32; a session granted large files
// (CapabilityLargeFiles) also gets the 64-bit field beside it (FieldFileSize64 beside
// FieldFileSize, FieldTransferSize64 beside FieldTransferSize, FieldOffset64 for a resume
// offset, FieldFolderCount64 beside a folder's item count).
#pragma once

#include "protocol/HLPacket.h"

#include <cstdint>
#include <optional>

constexpr uint32_t kClampedSize = 0xFFFFFFFF;

// value as a 32-bit size field carries it.
constexpr uint32_t clampedSize(uint64_t value) {
    return value >= kClampedSize ? kClampedSize : static_cast<uint32_t>(value);
}

// Appends value as an 8-byte big-endian field.
void addInt64Field(HLObjectList& list, uint16_t id, uint64_t value);

// Appends the 4-byte field legacyId holding clampedSize(value) and, when wide, the 8-byte field
// wideId holding value right after it.
void addSizeFields(HLObjectList& list, uint16_t legacyId, uint16_t wideId, uint64_t value,
                   bool wide);

// A 64-bit field as a client sends it: a big-endian integer of 1 to 8 bytes (clients choose the
// width); none for an empty or longer field.
std::optional<uint64_t> fieldInt64(const HLField& field);

// Whether a request carries any of the 64-bit size fields, which only a session granted large
// files may send.
bool hasLargeFileFields(const HLObjectList& request);
