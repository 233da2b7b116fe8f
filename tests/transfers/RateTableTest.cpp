#include "transfers/RateTable.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

namespace {

TEST(RateTableTest, CommentsIgnoredLinesAndLaterFactorsWin) {
    std::ostringstream trace;
    RateTable table = RateTable::parse("|comment\r>x:5\ralice:3\rbob:0\ralice:4\r", &trace);
    EXPECT_EQ(table.rateFactor("alice"), 4);
    EXPECT_EQ(table.rateFactor("bob"), -1);
    EXPECT_EQ(table.rateFactor(">x"), -1);
    EXPECT_EQ(table.rateFactor("x"), -1);
    EXPECT_EQ(trace.str(), "loginName : alice rate: 3\nloginName : alice rate: 4\n");
}

TEST(RateTableTest, LinesAreTokensAtColons) {
    struct Case {
        const char* what;
        std::string text;
        std::string login;
        int32_t factor;
    } cases[] = {
        {"spaces belong to the login", "bob : 3", "bob ", 3},
        {"the last number is the factor", "carol:2:5", "carol", 5},
        {"empty tokens dropped", "::dave::7:", "dave", 7},
        {"a number reads as C reads it", "erin: 6x", "erin", 6},
        {"no number", "frank", "frank", -1},
        {"not a number", "gina:x", "gina", -1},
        {"negative", "hank:-2", "hank", -1},
        {"last token not a number", "ivan:5:x", "ivan", -1},
        {"huge saturates", "jo:99999999999", "jo", 2147483647},
        {"case counts", "Kim:2", "kim", -1},
        {"an LF of CR LF line ends starts the next login", "x:1\r\nlee:2", "lee", -1},
        {"... which is then part of it", "x:1\r\nlee:2", "\nlee", 2},
        {"a NUL ends the line", std::string("max:2\0:9", 8), "max", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RateTable::parse(c.text).rateFactor(c.login), c.factor) << c.what;
}

TEST(RateTableTest, ALineOver255BytesEndsTheReading) {
    const std::string longest = "a:1" + std::string(252, ' '); // 255 bytes
    RateTable table = RateTable::parse(longest + "\rb:2\r" + longest + " \rc:3\r");
    EXPECT_EQ(table.rateFactor("a"), 1);
    EXPECT_EQ(table.rateFactor("b"), 2);
    EXPECT_EQ(table.rateFactor("c"), -1);
}

TEST(RateTableTest, MissingFileGivesAnEmptyTable) {
    TempDir dir;
    EXPECT_TRUE(RateTable::load(dir / "rate.conf").empty());
    writeFile(dir / "rate.conf", "alice:4\r");
    EXPECT_EQ(RateTable::load(dir / "rate.conf").rateFactor("alice"), 4);
}

TEST(CreditFileTest, EightBytesLeastSignificantFirst) {
    TempDir dir;
    EXPECT_EQ(creditFilePath("Users/", "alice"), "Users/alice/rate.config");

    const std::string path = dir / "rate.config";
    ASSERT_TRUE(writeCreditFile(path, 0x0102030405060708));
    EXPECT_EQ(fileContents(path), "\x08\x07\x06\x05\x04\x03\x02\x01");

    writeFile(path, std::string("\xA0\x86\x01\0\0\0\0\0", 8) + "tail");
    CreditRead read = readCreditFile(path);
    EXPECT_EQ(read.credit, std::optional<uint64_t>(100000));
    EXPECT_EQ(read.error, CreditError::None);

    writeFile(path, std::string(7, '\xFF'));
    EXPECT_EQ(readCreditFile(path).credit, std::nullopt);
    EXPECT_EQ(readCreditFile(path).error, CreditError::CantRead);
    EXPECT_EQ(readCreditFile(dir / "none").error, CreditError::NotFound);
}

// alice is limited by 4, carol by 1; bob is not listed.
class RatioStoreTest : public ::testing::Test {
protected:
    RatioStoreTest() : store(RateTable::parse("alice:4\rcarol:1\r"), dir.path() + "/") {
        for (const char* login : {"alice", "bob", "carol"})
            ::mkdir((dir / login).c_str(), 0755);
    }

    std::string creditPath(const std::string& login) { return dir / login + "/rate.config"; }
    void setCredit(const std::string& login, uint64_t credit) {
        ASSERT_TRUE(writeCreditFile(creditPath(login), credit));
    }
    std::optional<uint64_t> credit(const std::string& login) {
        return readCreditFile(creditPath(login)).credit;
    }

    // Sends fileSize bytes in chunks of at most chunk bytes, charging each; returns the
    // allowance at the end and whether every charge passed.
    std::pair<DownloadAllowance, bool> download(const std::string& login, uint32_t fileSize,
                                                uint32_t chunk = 8192) {
        std::optional<DownloadAllowance> allowance = store.beginDownload(login);
        EXPECT_TRUE(allowance);
        bool passed = true;
        for (uint32_t position = 0; position < fileSize && passed;) {
            uint32_t n = std::min(chunk, fileSize - position);
            position += n;
            passed = store.chargeChunk(*allowance, login, n, position == fileSize);
        }
        store.endDownload(*allowance, login);
        return {*allowance, passed};
    }

    TempDir dir;
    RatioStore store;
};

TEST_F(RatioStoreTest, DownloadUsesTheAllowanceAndTheLastChunkIsFree) {
    setCredit("alice", 100000);
    auto [allowance, passed] = download("alice", 20000); // 8192, 8192, then 3616 free
    EXPECT_TRUE(passed);
    EXPECT_EQ(allowance.bytes, 383616u);
    EXPECT_EQ(credit("alice"), 95904u);
}

TEST_F(RatioStoreTest, RunningOutLeavesTheCreditAtZero) {
    setCredit("carol", 10000);
    auto [allowance, passed] = download("carol", 30000);
    EXPECT_FALSE(passed); // the second chunk cannot be paid: 10000 - 8192 < 8192
    EXPECT_TRUE(allowance.exhausted);
    EXPECT_EQ(allowance.bytes, 10000u - 8192);
    EXPECT_EQ(credit("carol"), 0u); // not (10000 - 8192) / 1 written back at the end

    DownloadAllowance again = allowance;
    EXPECT_FALSE(store.chargeChunk(again, "carol", 1, false));
}

TEST_F(RatioStoreTest, AnAllowanceUsedUpExactlyKeepsTheStoredCredit) {
    setCredit("carol", 8192);
    auto [allowance, passed] = download("carol", 8192 + 100);
    EXPECT_TRUE(passed);
    EXPECT_EQ(allowance.bytes, 0u);
    EXPECT_EQ(credit("carol"), 8192u);
}

TEST_F(RatioStoreTest, WhoIsLimited) {
    // Limited without a credit file: refused (the user is disconnected).
    EXPECT_EQ(store.beginDownload("alice"), std::nullopt);

    // Not listed: unlimited, no credit file read or written.
    auto [allowance, passed] = download("bob", 100000);
    EXPECT_TRUE(passed);
    EXPECT_FALSE(allowance.limited());
    EXPECT_FALSE(fileExists(creditPath("bob")));
    store.creditUpload("bob", 5000);
    EXPECT_TRUE(store.writeCredit("bob", 7));
    EXPECT_FALSE(fileExists(creditPath("bob")));

    // A product past 64 bits stays limited.
    setCredit("alice", UINT64_MAX / 2);
    std::optional<DownloadAllowance> huge = store.beginDownload("alice");
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->limited());
    EXPECT_EQ(huge->bytes, UINT64_MAX - 1);
}

TEST_F(RatioStoreTest, CompletedUploadsAddTheirSize) {
    store.creditUpload("alice", 5000);
    EXPECT_EQ(credit("alice"), 5000u);
    store.creditUpload("alice", 2500);
    EXPECT_EQ(credit("alice"), 7500u);
    // An unreadable credit counts as 0.
    writeFile(creditPath("carol"), "abc");
    store.creditUpload("carol", 10);
    EXPECT_EQ(credit("carol"), 10u);
}

TEST_F(RatioStoreTest, EndOfDownloadDividesByTheFactorItBeganWith) {
    setCredit("alice", 1000);
    std::optional<DownloadAllowance> allowance = store.beginDownload("alice");
    ASSERT_TRUE(allowance);
    EXPECT_TRUE(store.chargeChunk(*allowance, "alice", 400, false));
    // The table is reloaded meanwhile with alice at 2; her allowance was counted at 4.
    RatioStore reloaded(RateTable::parse("alice:2\r"), dir.path() + "/");
    reloaded.endDownload(*allowance, "alice");
    EXPECT_EQ(credit("alice"), 900u); // (4000 - 400) / 4
    // No longer listed: nothing written.
    RatioStore unlisted(RateTable{}, dir.path() + "/");
    setCredit("alice", 1000);
    unlisted.endDownload(*allowance, "alice");
    EXPECT_EQ(credit("alice"), 1000u);
}

} // namespace
