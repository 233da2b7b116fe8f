// Keeps an event that an attacker can repeat at will from flooding the logs: its first
// occurrence is worth a line, then one line per period at most, which tells how many occurred
// since the line before.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period = std::chrono::minutes(1)) : mPeriod(period) {}

    // Counts one occurrence. When a line is due now: the occurrences it reports (this one and
    // those not reported yet); otherwise 0.
    uint64_t note(Clock::time_point now) {
        ++mCount;
        if (mLogged && now - mLast < mPeriod)
            return 0;
        mLogged = true;
        mLast = now;
        return std::exchange(mCount, 0);
    }

private:
    Clock::duration mPeriod;
    Clock::time_point mLast{};
    bool mLogged = false;
    uint64_t mCount = 0;
};
