#include "transfers/TransferReference.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A random source that plays back words in order.
RandomWords sequence(std::vector<uint32_t> words) {
    return [words = std::move(words), next = size_t{0}]() mutable { return words.at(next++); };
}

TEST(TransferReferenceTest, SkipsZeroAndWaitingReferences) {
    const std::unordered_set<uint32_t> waiting = {5, 0xFFFFFFFF};
    EXPECT_EQ(newTransferReference(waiting, sequence({0, 5, 0, 0xFFFFFFFF, 7})), 7u);
    EXPECT_EQ(newTransferReference(waiting, sequence({6})), 6u);

    std::vector<uint32_t> asked;
    auto inUse = [&](uint32_t r) {
        asked.push_back(r);
        return r < 3;
    };
    EXPECT_EQ(newTransferReference(inUse, sequence({1, 0, 2, 3})), 3u);
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 2, 3})); // 0 never reaches the predicate
}

TEST(TransferReferenceTest, SystemSourceSpansAllThirtyTwoBits) {
    // A source of 31 or 16 bits (rand(), a short counter) would never set the top bits.
    uint32_t anySet = 0, allSet = 0xFFFFFFFF;
    std::unordered_set<uint32_t> waiting;
    for (int i = 0; i < 64; ++i) {
        uint32_t reference = newTransferReference(waiting);
        ASSERT_NE(reference, 0u);
        waiting.insert(reference);
        anySet |= reference;
        allSet &= reference;
    }
    EXPECT_EQ(anySet >> 28, 0xFu);
    EXPECT_EQ(allSet >> 28, 0u);
}

} // namespace
