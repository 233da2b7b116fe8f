/*
 * Feeds scripted kicks to KickHistory and checks two things: which kick makes recordKick ask for a
 * ban, and how many entries are left once old ones are dropped. Times are small numbers handed in
 * as arguments, so nothing waits for a clock. Each case builds its own history, so no count
 * carries over to the next.
 */
#include "accounts/KickHistory.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

// The window passed with each kick. It includes its end: after a first kick at 0, one at 100 still
// counts, while one at 101 starts anew.
constexpr uint32_t kBanTime = 100;

struct Kick {
    const char* nickname;
    uint32_t ip;
    time_t at;
    // The answer expected from recordKick, not an input to it.
    bool bans;
};

struct RuleCase {
    const char* what;
    std::vector<Kick> kicks;
};

TEST(KickHistory, Rules) {
    const RuleCase cases[] = {
        {"third kick within the window bans",
         {{"a", 1, 0, false}, {"a", 1, 50, false}, {"a", 1, 100, true}}},
        {"every further kick in the window bans too",
         {{"a", 1, 0, false}, {"a", 1, 1, false}, {"a", 1, 2, true}, {"a", 1, 3, true}}},
        {"a kick after the window restarts the count",
         {{"a", 1, 0, false},
          {"a", 1, 10, false},
          {"a", 1, 101, false},
          {"a", 1, 150, false},
          {"a", 1, 160, true}}},
        {"same nickname across addresses",
         {{"a", 1, 0, false}, {"a", 2, 1, false}, {"a", 3, 2, true}}},
        {"same address across nicknames",
         {{"a", 1, 0, false}, {"b", 1, 1, false}, {"c", 1, 2, true}}},
        {"offenders are counted apart",
         {{"a", 1, 0, false},
          {"b", 2, 1, false},
          {"a", 1, 2, false},
          {"b", 2, 3, false},
          {"a", 1, 4, true},
          {"b", 2, 5, true}}},
        // The entry follows the offender: after "b" took address 1 over, "a" on a new address is
        // someone new, while "b" anywhere is still the same offender.
        {"entry keeps the latest nickname and address",
         {{"a", 1, 0, false}, {"b", 1, 1, false}, {"a", 2, 2, false}, {"b", 3, 3, true}}},
        {"the byte comparison sees case",
         {{"a", 1, 0, false}, {"A", 2, 1, false}, {"a", 3, 2, false}}},
        // Connections that never logged in all have the empty nickname.
        {"the empty nickname names nobody",
         {{"", 1, 0, false}, {"", 2, 1, false}, {"", 3, 2, false}, {"", 1, 3, false}}},
        {"an empty nickname still counts by address",
         {{"", 1, 0, false}, {"", 1, 1, false}, {"", 1, 2, true}}},
        {"the address 0 names nobody",
         {{"a", 0, 0, false}, {"b", 0, 1, false}, {"c", 0, 2, false}}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        KickHistory history;
        for (size_t i = 0; i < c.kicks.size(); ++i) {
            const Kick& k = c.kicks[i];
            // The order of the kicks matters, since each answer depends on those recorded before.
            // The index tells which step of a case failed.
            EXPECT_EQ(history.recordKick(k.nickname, k.ip, k.at, kBanTime), k.bans) << "kick " << i;
        }
    }
}

// Fills the history with n offenders kicked once at time at.
void fill(KickHistory& history, size_t n, time_t at) {
    for (size_t i = 0; i < n; ++i) {
        // Nickname and address both differ for each i, because sharing either would merge two
        // offenders into one entry. Addresses start at 1, as 0 names nobody.
        char nickname[24];
        std::snprintf(nickname, sizeof nickname, "n%zu", i);
        history.recordKick(nickname, static_cast<uint32_t>(i + 1), at, kBanTime);
    }
}

TEST(KickHistory, PruningStartsAtAThousandEntries) {
    struct Case {
        const char* what;
        size_t before; // offenders kicked at time 0
        time_t at;     // time of one more offender's kick
        size_t after;
    } cases[] = {
        {"below the threshold nothing goes", 998, 200, 999},
        {"reaching it drops every passed window", 999, 200, 1},
        {"windows not yet passed stay", 999, 100, 1000},
        {"above the threshold too", 1200, 101, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KickHistory history;
        fill(history, c.before, 0);
        ASSERT_EQ(history.size(), c.before);
        // Address 100000 lies above those fill uses, so this kick adds an entry. With 999 before,
        // it makes 1000 and pruning starts; at 200 the windows opened at 0 are over and only the
        // new entry stays.
        history.recordKick("new", 100000, c.at, kBanTime);
        EXPECT_EQ(history.size(), c.after);
    }
}

} // namespace
