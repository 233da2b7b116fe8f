/*
 * Drops expired entries first, so that a sender still found was answered within the interval; a
 * refusal leaves the stored time unchanged and so doesn't prolong the wait.
 */
#include "chat/AutoReplyMemory.h"

#include <algorithm>

bool AutoReplyMemory::take(uint64_t sender, Clock::time_point now, Clock::duration interval) {
    std::erase_if(mSent, [&](const auto& sent) { return now - sent.second >= interval; });
    bool answered = std::any_of(mSent.begin(), mSent.end(),
                                [&](const auto& sent) { return sent.first == sender; });
    if (answered || mSent.size() >= kMaxSenders)
        return false;
    mSent.emplace_back(sender, now);
    return true;
}
