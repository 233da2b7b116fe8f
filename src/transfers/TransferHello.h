// The hello a client opens a transfer connection with, all numbers big-endian:
//
//   hello  := "HTXF" reference:u32 dataSize:u32 kind:u16 flags:u16 [length:u64]
//
// length follows only when flags hold FlagLength. kind names a folder (1) or banner (2)
// transfer for some clients and 0 for others, so it is never looked at: the reference alone
// decides what a connection carries. flags are the large-file flags, which only a session
// granted large files may set.
#pragma once

#include <cstddef>
#include <cstdint>

enum TransferFlag : uint16_t {
    FlagLargeFile = 0x1, // fork lengths are split, sizes may pass 4 GiB
    FlagLength = 0x2,    // the 8-byte length follows the 16 bytes
    FlagDigest = 0x4,    // a resumed upload's digest follows (never offered by this server)
    FlagFullFile = 0x8,  // an upload sends a flattened file (as every upload does here)
};
constexpr uint16_t kLargeFileFlags = 0x000F;

constexpr size_t kHelloSize = 16;
constexpr size_t kLongHelloSize = 24;

struct TransferHello {
    uint32_t protocol = 0;
    uint32_t reference = 0;
    uint32_t dataSize = 0;
    uint16_t flags = 0;
    uint64_t length = 0; // with FlagLength

    // "HTXF" and a reference other than 0: a hello that may name a transfer.
    bool namesTransfer() const;
    // The bytes an upload announces: the 8-byte length when given and not 0, else dataSize;
    // 0 leaves the request's count.
    uint64_t announced() const;
};

// The bytes of the whole hello whose first kHelloSize bytes are at first: kHelloSize, or
// kLongHelloSize when they set FlagLength.
size_t helloLength(const uint8_t* first);

// The hello in bytes, which hold helloLength(bytes) bytes.
TransferHello parseTransferHello(const uint8_t* bytes);
