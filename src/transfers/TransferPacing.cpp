/*
 * Works out chunk sizes and pauses by arithmetic alone: nothing here sleeps, sends or keeps state.
 */
#include "transfers/TransferPacing.h"

#include <algorithm>

uint32_t downloadChunkSize(uint64_t remaining, int sendBufferSize) {
    // The smallest buffer that passes, 16386, gives 8193, so this branch always exceeds the
    // default.
    if (remaining > 0x20000 && sendBufferSize > 16385)
        return static_cast<uint32_t>(sendBufferSize / 2);
    return kDefaultChunkSize;
}

std::vector<uint32_t> chunkSizes(uint32_t remaining, uint32_t chunkSize) {
    std::vector<uint32_t> chunks;
    // Must come before the division below. 20000 bytes in chunks of 8192 give 8192, 8192 and 3616.
    if (chunkSize == 0)
        return chunks;
    chunks.reserve(remaining / chunkSize + 1);
    while (remaining > 0) {
        uint32_t n = std::min(remaining, chunkSize);
        chunks.push_back(n);
        remaining -= n;
    }
    return chunks;
}

std::chrono::microseconds downloadPause(uint32_t limitBitsPerSecond, uint32_t n,
                                        std::chrono::microseconds elapsed) {
    if (limitBitsPerSecond == 0)
        return std::chrono::microseconds{0};
    // 1000000 bits per second allow 125000 bytes, so 8192 bytes are due 65536 microseconds; 20000
    // already spent leave 45536.
    uint64_t allowedPerSecond = std::max<uint64_t>(limitBitsPerSecond >> 3, 1);
    // Rounded up, so that the pauses never add up to a rate above the limit.
    int64_t due =
        static_cast<int64_t>((uint64_t{n} * 1'000'000 + allowedPerSecond - 1) / allowedPerSecond);
    return std::chrono::microseconds{std::max<int64_t>(due - elapsed.count(), 0)};
}
