#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Whom one user's automatic response went to lately, so that each sender gets it at most once
// per interval however often they write. Senders are named by connection serial (never
// reused). The memory holds at most kMaxSenders entries: while it is full of senders answered
// within the interval, a new sender gets no response rather than an old one a second.
class AutoReplyMemory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{60'000};
    static constexpr size_t kMaxSenders = 64;

    // Whether the response is due to sender at now; when it is, it counts as sent.
    bool take(uint64_t sender, Clock::time_point now, Clock::duration interval = kInterval);

private:
    std::vector<std::pair<uint64_t, Clock::time_point>> mSent; // oldest first
};
