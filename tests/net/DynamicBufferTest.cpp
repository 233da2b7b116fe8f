#include "net/DynamicBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string contents(const DynamicBuffer& b) {
    return b.empty() ? std::string()
                     : std::string(reinterpret_cast<const char*>(b.bytes()), b.size());
}

DynamicBuffer bufferOf(const std::string& s) {
    DynamicBuffer b;
    b.append(s.data(), static_cast<uint32_t>(s.size()));
    return b;
}

TEST(DynamicBuffer, ConsumingEverythingReleasesTheBlock) {
    DynamicBuffer b = bufferOf("hello");
    b.consume(5);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.bytes(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

// A connection's output fills and empties on every pass: once emptied it owns nothing, and
// the next fill takes a block of what the last one held at once (never more than the hint's
// cap), so a burst does not leave every later fill with a large block.
TEST(DynamicBuffer, RefillTakesWhatTheLastFillHeldAtOnce) {
    DynamicBuffer b;
    for (uint32_t filled : {5000u, 100u, 200000u, 300u}) {
        for (uint32_t i = 0; i < filled; i += 100)
            b.append(std::string(100, 'x').data(), 100);
        b.consume(b.size() / 2);
        b.consume(b.size());
        EXPECT_EQ(b.capacity(), 0u);
        b.append("y", 1);
        EXPECT_EQ(b.capacity(), std::max(64u, std::min(filled, DynamicBuffer::kMaxHint)))
            << filled;
        EXPECT_EQ(contents(b), "y");
        b.consume(1);
    }
}

TEST(DynamicBuffer, ConsumeKeepsTheRestAtTheFront) {
    DynamicBuffer b = bufferOf("abcde");
    b.consume(2);
    EXPECT_EQ(contents(b), "cde");
    EXPECT_EQ(b.at(0), 'c');
}

TEST(DynamicBuffer, EmptyAppendAndResizeZeroOwnNothing) {
    DynamicBuffer b;
    b.append("x", 0);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    b = bufferOf("abc");
    b.resize(0);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(DynamicBuffer, ResizeKeepsLeadingBytes) {
    DynamicBuffer b = bufferOf("abcdef");
    b.resize(3);
    EXPECT_EQ(contents(b), "abc");
    b.resize(100000);
    EXPECT_EQ(std::memcmp(b.bytes(), "abc", 3), 0);
    EXPECT_EQ(b.size(), 100000u);
}

TEST(DynamicBuffer, StreamingThroughKeepsOrder) {
    // Appends and partial consumes interleaved, as a connection's buffers see them.
    DynamicBuffer b;
    std::string expected;
    uint32_t next = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string chunk;
        for (int k = 0; k < 1 + round % 97; ++k)
            chunk.push_back(static_cast<char>('a' + (next++ % 26)));
        b.append(chunk.data(), static_cast<uint32_t>(chunk.size()));
        expected += chunk;
        uint32_t drop = static_cast<uint32_t>(expected.size() / 3);
        b.consume(drop);
        expected.erase(0, drop);
        ASSERT_EQ(contents(b), expected) << "round " << round;
    }
}

TEST(DynamicBuffer, LargeBlockIsGivenBackWhenMostlyConsumed) {
    std::string big(1 << 20, 'z');
    DynamicBuffer b = bufferOf(big);
    b.consume((1 << 20) - 10);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_LT(b.capacity(), 1024u);
    EXPECT_EQ(contents(b), std::string(10, 'z'));
}

TEST(DynamicBuffer, GrowingPast4GiBThrowsAndKeepsTheContent) {
    // Each length makes the 32-bit size wrap to a small one; nothing is allocated or copied.
    const char source[1] = {'x'};
    DynamicBuffer b = bufferOf("abc");
    b.consume(1); // with a read offset, as in a connection's buffers
    EXPECT_THROW(b.append(source, UINT32_MAX - 1), std::length_error);
    EXPECT_THROW(b.append(source, UINT32_MAX), std::length_error);
    EXPECT_THROW(b.extend(UINT32_MAX - 1), std::length_error);
    EXPECT_EQ(contents(b), "bc");
    std::memcpy(b.extend(2), "de", 2); // a growth that fits still works
    EXPECT_EQ(contents(b), "bcde");
}

TEST(DynamicBufferDeathTest, AtBeyondSizeStopsTheProgram) {
    DynamicBuffer b = bufferOf("ab");
    EXPECT_DEATH((void)b.at(2), "inPos < mSize");
}

} // namespace
