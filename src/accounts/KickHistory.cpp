#include "accounts/KickHistory.h"

#include <algorithm>

bool KickHistory::recordKick(std::string_view nickname, uint32_t ipAddress, time_t now,
                             uint32_t banTimeSeconds) {
    const time_t window = static_cast<time_t>(banTimeSeconds);
    bool ban = false;
    // Every connection that has not logged in has the empty nickname, and one without a socket
    // the address 0: such values name nobody, or strangers would be counted together.
    auto found = std::find_if(mEntries.begin(), mEntries.end(), [&](const KickEntry& e) {
        return (ipAddress != 0 && e.ipAddress == ipAddress) ||
               (!nickname.empty() && e.nickname == nickname);
    });
    if (found == mEntries.end()) {
        mEntries.push_back(KickEntry{now, std::string(nickname), ipAddress, 1});
    } else {
        found->nickname = nickname;
        found->ipAddress = ipAddress;
        if (now - found->windowStart > window) {
            found->windowStart = now;
            found->count = 1;
        } else {
            ++found->count;
            ban = found->count >= kKicksBeforeBan;
        }
    }
    if (mEntries.size() >= kPruneThreshold)
        std::erase_if(mEntries, [&](const KickEntry& e) { return now - e.windowStart > window; });
    return ban;
}
