#include "storage/LogThrottle.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

// The first occurrence is reported at once; those within the period wait for the next line,
// which counts them all.
TEST(LogThrottleTest, OneLinePerPeriodCountingWhatItHeldBack) {
    LogThrottle throttle(seconds(60));
    const LogThrottle::Clock::time_point start{};
    struct Step {
        int at;            // seconds after start
        uint64_t reported; // what note() returns
    } steps[] = {{0, 1}, {1, 0}, {30, 0}, {59, 0}, {60, 4}, {61, 0}, {200, 2}, {400, 1}};
    for (const Step& s : steps)
        EXPECT_EQ(throttle.note(start + seconds(s.at)), s.reported) << "at " << s.at;
}

} // namespace
