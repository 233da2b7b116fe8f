#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// One offender in the kick history.
struct KickEntry {
    time_t windowStart = 0; // when the current counting window began
    std::string nickname;   // the offender's nickname at its last kick
    uint32_t ipAddress = 0; // its address at its last kick; 0 when it had no connection
    uint32_t count = 0;     // kicks counted in the current window
};

// Counts how often the server itself threw out the same address or nickname, so that repeat
// offenders can be banned. Lives in memory only.
class KickHistory {
public:
    // Kicks after which the offender is banned, counted within one window of the ban time.
    static constexpr uint32_t kKicksBeforeBan = 3;
    // History size from which entries whose window has passed are dropped.
    static constexpr size_t kPruneThreshold = 1000;

    KickHistory() = default;
    KickHistory(const KickHistory&) = delete;
    KickHistory& operator=(const KickHistory&) = delete;

    // Records a kick of nickname at ipAddress. The first entry matching either the address or
    // the nickname (an empty nickname and the address 0 match nothing) counts it (a window older
    // than banTimeSeconds starts afresh) and takes both values over. True when the count reached
    // three: the caller must ban the client.
    bool recordKick(std::string_view nickname, uint32_t ipAddress, time_t now,
                    uint32_t banTimeSeconds);

    // Entries held (for tests).
    size_t size() const { return mEntries.size(); }

private:
    std::vector<KickEntry> mEntries; // in order of first kick
};
