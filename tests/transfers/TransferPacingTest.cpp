#include "transfers/TransferPacing.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;

TEST(TransferPacingTest, ChunkSizeFollowsTheSocketBuffers) {
    struct Case {
        uint32_t remaining;
        int sendBuffer;
        uint32_t chunk;
    } downloads[] = {
        {20000, 65536, 8192},    // a small file: 8192 whatever the buffer
        {0x20000, 65536, 8192},  // exactly 128 KiB is not more than it
        {0x20001, 65536, 32768}, // half the buffer
        {0x20001, 16385, 8192},  // the buffer must be above 16385
        {0x20001, 16386, 8193},
    };
    for (const Case& c : downloads)
        EXPECT_EQ(downloadChunkSize(c.remaining, c.sendBuffer), c.chunk)
            << c.remaining << " bytes, buffer " << c.sendBuffer;

}

TEST(TransferPacingTest, ChunksAreFullThenTheRest) {
    using Chunks = std::vector<uint32_t>;
    EXPECT_EQ(chunkSizes(20000, 8192), (Chunks{8192, 8192, 3616}));
    EXPECT_EQ(chunkSizes(16384, 8192), (Chunks{8192, 8192}));
    EXPECT_EQ(chunkSizes(1, 8192), (Chunks{1}));
    EXPECT_EQ(chunkSizes(0, 8192), Chunks{});
}

TEST(TransferPacingTest, PauseMakesUpTheTimeAChunkShouldTake) {
    struct Case {
        uint32_t limit, n;
        int64_t elapsed, pause; // microseconds
    } cases[] = {
        {0, 8192, 0, 0},            // no limit
        {8192, 1024, 0, 1'000'000}, // 1 KB/s; a chunk of no measurable time is paced
        {8192, 1024, 250'000, 750'000},
        {8192, 1024, 1'000'000, 0}, // exactly at the limit
        {8192, 1024, 2'000'000, 0}, // slower than the limit
        {8000, 1, 0, 1000},
        {24, 1, 0, 333'334},  // 3 bytes per second, rounded up
        {7, 3, 0, 3'000'000}, // under a byte per second: one byte per second
        {1, 1, 0, 1'000'000},
        {UINT32_MAX, UINT32_MAX, 0, 8'000'001}, // no overflow at the extremes
    };
    for (const Case& c : cases)
        EXPECT_EQ(downloadPause(c.limit, c.n, microseconds{c.elapsed}).count(), c.pause)
            << c.limit << " bit/s, " << c.n << " bytes in " << c.elapsed << " us";
}

TEST(TransferPacingTest, PacedDownloadKeepsToTheLimit) {
    // 20000 bytes at 1 KB/s over a link so fast each chunk takes no time: about 19.5 s.
    int64_t total = 0;
    for (uint32_t n : chunkSizes(20000, downloadChunkSize(20000, 65536)))
        total += downloadPause(8192, n, microseconds{0}).count();
    EXPECT_GE(total, 20000 * 1'000'000LL / 1024);
    EXPECT_LE(total, 20000 * 1'000'000LL / 1024 + 3);
}

} // namespace
