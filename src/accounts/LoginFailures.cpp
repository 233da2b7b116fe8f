/*
 * Keeps one counting window per address in a hash map and reports when the failures in a window
 * reach the ban limit.
 */
#include "accounts/LoginFailures.h"

bool LoginFailures::recordFailure(uint32_t ipAddress, time_t now, uint32_t windowSeconds) {
    const time_t window = static_cast<time_t>(windowSeconds);
    if (mEntries.size() >= kPruneThreshold)
        std::erase_if(mEntries, [&](const auto& e) { return now - e.second.windowStart > window; });
    Entry& entry = mEntries[ipAddress];
    // A count of 0 marks an entry that operator[] has just made.
    if (entry.count == 0 || now - entry.windowStart > window) {
        entry.windowStart = now;
        entry.count = 0;
    }
    if (++entry.count < kFailuresBeforeBan)
        return false;
    mEntries.erase(ipAddress);
    return true;
}
