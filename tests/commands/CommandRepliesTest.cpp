/*
 * Checks the texts of the chat commands' answers without a server. Credit files and a ratio table
 * are set up in a temporary folder, the reply functions are called directly, and each result is
 * compared with a string built from the same message table rows. The wording can therefore change
 * in the table without breaking a test, while the choice and order of rows cannot.
 */
#include "commands/CommandReplies.h"

#include "server/HLClient.h"
#include "protocol/MessageTable.h"
#include "support/TempDir.h"
#include "transfers/RateTable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

std::string notice(const std::string& text) {
    return wrapNotice(text);
}
std::string row(int id) {
    return MessageTable::text(id);
}

TEST(CommandRepliesTest, RateOffUnlistedNoCreditAndFactorTimesCredit) {
    TempDir accounts;
    const std::string dir = accounts.path() + "/";
    for (const char* login : {"alice", "bob", "max"})
        ::mkdir((dir + login).c_str(), 0755);
    ASSERT_TRUE(writeCreditFile(creditFilePath(dir, "alice"), 100000));
    ASSERT_TRUE(writeCreditFile(creditFilePath(dir, "max"), UINT64_MAX / 2));
    // bob has a factor but no credit file, so his product is 2 x 0. alice's 4 x 100000 = 400000
    // bytes is 390.625 Kb, shown as 390.6Kb. For max, 3 x (UINT64_MAX / 2) does not fit, so the
    // largest 64-bit value is shown: 2^64 / 2^30 = 17179869184.0Gb.
    RatioStore ratios(RateTable::parse("alice:4\rbob:2\rmax:3\r"), dir);

    auto rateLines = [](const char* factor, const char* allowance) {
        return notice(row(226) + factor) + notice(row(227) + allowance + row(228));
    };
    struct Case {
        const char* what;
        bool useRate;
        const char* login;
        std::string expected;
    } cases[] = {
        {"ratios off", false, "alice", notice(row(224))},
        {"login not in the table", true, "carol", notice(row(225))},
        {"no credit file counts as 0", true, "bob", rateLines("2", "0 byte")},
        {"factor x credit", true, "alice", rateLines("4", "390.6Kb")},
        {"a product past 64 bits saturates", true, "max", rateLines("3", "17179869184.0Gb")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rateReply(c.useRate, ratios, c.login), c.expected) << c.what;
}

TEST(CommandRepliesTest, DiskFreeShowsZeroWhenTheVolumeCannotBeAsked) {
    TempDir dir;
    EXPECT_TRUE(freeDiskBytes(dir.path()).has_value());
    EXPECT_FALSE(freeDiskBytes(dir / "missing").has_value());
    EXPECT_EQ(diskFreeReply(std::nullopt), notice(row(214) + "0 byte" + row(215)));
    EXPECT_EQ(diskFreeReply(3 * 1024 * 1024), notice(row(214) + "3.0Mb" + row(215)));
}

TEST(CommandRepliesTest, HelpListsFindDfRateNetstatOnFourLines) {
    const std::string help = helpReply();
    const size_t find = help.find("\r               << /find ");
    const size_t df = help.find("\r               << /df ");
    const size_t rate = help.find("\r               << /rate ");
    const size_t netstat = help.find("\r               << /netstat ");
    EXPECT_EQ(find, 0u);
    EXPECT_LT(find, df);
    EXPECT_LT(df, rate);
    EXPECT_LT(rate, netstat);
    // A missing /netstat line would give npos, the largest size_t, and still pass the comparison
    // above.
    EXPECT_NE(netstat, std::string::npos);
    EXPECT_EQ(std::count(help.begin(), help.end(), '\r'), 4);
}

} // namespace
