/*
 * Compares sizeText and durationText with tables of exact expected strings, chosen around the
 * points where a unit, a plural or a rounding changes. On a mismatch the input number is printed,
 * which tells the failing row.
 */
#include "files/SizeText.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// The largest input is one byte short of 2^64; divided by 2^30 that is just under 2^34, which
// rounds to 17179869184.0.
TEST(SizeTextTest, PicksTheLargestUnitReached) {
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 byte"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0Kb"},
        {1536, "1.5Kb"},
        {kMiB - 1, "1024.0Kb"}, // rounds up, yet stays below the next unit
        {kMiB, "1.0Mb"},
        {kMiB + kMiB / 4, "1.2Mb"}, // 1.25 rounds to even
        {kGiB - 1, "1024.0Mb"},
        {kGiB, "1.0Gb"},
        {5 * kGiB / 2, "2.5Gb"},
        {1024 * kGiB, "1024.0Gb"}, // no unit above Gb
        {UINT64_MAX, "17179869184.0Gb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

// UINT32_MAX is 4294967295 seconds: 49710 days leave 23295, 6 hours leave 1695, and 28 minutes
// leave 15.
TEST(SizeTextTest, DurationsNameOnlyTheirNonZeroParts) {
    struct Case {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "0 secs"},
        {1, "1 sec"},
        {2, "2 secs"},
        {59, "59 secs"},
        {60, "1 min"},
        {61, "1 min 1 sec"},
        {120, "2 mins"},
        {3599, "59 mins 59 secs"},
        {3600, "1 hr"},
        {7200 + 5, "2 hrs 5 secs"},
        {86399, "23 hrs 59 mins 59 secs"},
        {86400, "1 day"},
        {86400 + 3600 + 60 + 1, "1 day 1 hr 1 min 1 sec"},
        {2 * 86400 + 60, "2 days 1 min"},
        {UINT32_MAX, "49710 days 6 hrs 28 mins 15 secs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

} // namespace
