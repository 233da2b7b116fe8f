#include "transfers/RateTable.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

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

    // Pays for fileSize bytes in chunks of at most chunk bytes, each before it would leave;
    // returns the allowance at the end and whether every chunk was paid for.
    std::pair<DownloadAllowance, bool> download(const std::string& login, uint32_t fileSize,
                                                uint32_t chunk = 8192) {
        std::optional<DownloadAllowance> allowance = store.beginDownload(login);
        EXPECT_TRUE(allowance);
        bool passed = true;
        for (uint32_t position = 0; position < fileSize && passed;) {
            uint32_t n = std::min(chunk, fileSize - position);
            passed = store.chargeChunk(*allowance, login, n, position + n == fileSize);
            position += n;
        }
        return {*allowance, passed};
    }

    TempDir dir;
    RatioStore store;
};

TEST_F(RatioStoreTest, DownloadUsesTheCreditAndTheLastShortChunkIsFree) {
    setCredit("alice", 100000);
    std::optional<DownloadAllowance> allowance = store.beginDownload("alice");
    ASSERT_TRUE(allowance);
    // Each charge is stored at once: the file is the balance.
    EXPECT_TRUE(store.chargeChunk(*allowance, "alice", 8192, false));
    EXPECT_EQ(credit("alice"), 100000u - 8192 / 4);

    setCredit("alice", 100000);
    auto [after, passed] = download("alice", 20000); // 8192, 8192, then 3616 free
    EXPECT_TRUE(passed);
    EXPECT_EQ(credit("alice"), 95904u);

    // A last chunk longer than the free size is paid like any other.
    setCredit("carol", 10000);
    EXPECT_TRUE(download("carol", 9000, 9000).second);
    EXPECT_EQ(credit("carol"), 1000u);
    EXPECT_TRUE(download("carol", 8192, 9000).second);
    EXPECT_EQ(credit("carol"), 1000u);
    EXPECT_FALSE(download("carol", 8193, 9000).second);
    EXPECT_EQ(credit("carol"), 0u);
}

TEST_F(RatioStoreTest, RunningOutLeavesTheCreditAtZero) {
    setCredit("carol", 10000);
    auto [allowance, passed] = download("carol", 30000);
    EXPECT_FALSE(passed); // the second chunk cannot be paid: 10000 - 8192 < 8192
    EXPECT_TRUE(allowance.exhausted);
    EXPECT_EQ(credit("carol"), 0u);

    // Nothing more is paid, not even once credit is back.
    setCredit("carol", 10000);
    EXPECT_FALSE(store.chargeChunk(allowance, "carol", 1, false));
    EXPECT_EQ(credit("carol"), 0u);

    // Zero credit pays nothing; a credit used up exactly is 0 as well, not kept.
    setCredit("carol", 0);
    EXPECT_FALSE(download("carol", 8193).second);
    EXPECT_TRUE(download("carol", 8192).second) << "one free last chunk";
    setCredit("carol", 8192);
    EXPECT_TRUE(download("carol", 8192 + 100).second);
    EXPECT_EQ(credit("carol"), 0u);
}

TEST_F(RatioStoreTest, ChargesThatDoNotDivideByTheFactorLoseNothing) {
    // 10 x 4 = 40 bytes: thirteen chunks of 3 bytes, not ten (one credit byte each).
    setCredit("alice", 10);
    std::optional<DownloadAllowance> allowance = store.beginDownload("alice");
    ASSERT_TRUE(allowance);
    int paid = 0;
    while (store.chargeChunk(*allowance, "alice", 3, false))
        ++paid;
    EXPECT_EQ(paid, 13);
    EXPECT_EQ(credit("alice"), 0u);
}

TEST_F(RatioStoreTest, DownloadsOfOneLoginShareOneBalance) {
    setCredit("alice", 1000); // 4000 bytes
    std::optional<DownloadAllowance> a = store.beginDownload("alice");
    std::optional<DownloadAllowance> b = store.beginDownload("alice");
    ASSERT_TRUE(a && b);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(store.chargeChunk(*a, "alice", 1000, false));
        EXPECT_TRUE(store.chargeChunk(*b, "alice", 1000, false));
    }
    EXPECT_EQ(credit("alice"), 0u);
    EXPECT_FALSE(store.chargeChunk(*b, "alice", 1, false));
    EXPECT_FALSE(store.chargeChunk(*a, "alice", 1, false));
}

TEST_F(RatioStoreTest, ConcurrentChargesAndUploadsLoseNoUpdate) {
    // Four downloads spend 1 byte a chunk while uploads add 5 x 20: exactly every byte of
    // the 40 + 100 is spent or left, whatever the order. (A charge that fails finds 0 and
    // writes 0: were the zero written apart from the read, it could wipe out an upload.)
    setCredit("carol", 40);
    std::atomic<int> paid{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int failures = 0; failures < 20;) {
                // A download that ran out starts again: more may have come in.
                std::optional<DownloadAllowance> allowance = store.beginDownload("carol");
                ASSERT_TRUE(allowance);
                while (store.chargeChunk(*allowance, "carol", 1, false))
                    ++paid;
                ++failures;
            }
        });
    for (int i = 0; i < 5; ++i)
        store.creditUpload("carol", 20);
    for (std::thread& t : threads)
        t.join();
    const uint64_t left = credit("carol").value_or(999);
    EXPECT_EQ(static_cast<uint64_t>(paid.load()) + left, 140u);
}

TEST_F(RatioStoreTest, UnsentBytesOfAChargedChunkComeBack) {
    setCredit("carol", 10000);
    std::optional<DownloadAllowance> allowance = store.beginDownload("carol");
    ASSERT_TRUE(allowance);
    ASSERT_TRUE(store.chargeChunk(*allowance, "carol", 8192, false));
    store.refundChunk(*allowance, "carol", 5000);
    EXPECT_EQ(credit("carol"), 10000u - 8192 + 5000);
    store.refundChunk(*allowance, "carol", 5000);
    EXPECT_EQ(credit("carol"), 10000u - 8192 + 5000) << "refunded once";
    ASSERT_TRUE(store.chargeChunk(*allowance, "carol", 100, true)); // free
    store.refundChunk(*allowance, "carol", 100);
    EXPECT_EQ(credit("carol"), 10000u - 8192 + 5000) << "a free chunk gives nothing back";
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

    // A product past 64 bits is paid exactly.
    setCredit("alice", UINT64_MAX - 1);
    std::optional<DownloadAllowance> huge = store.beginDownload("alice");
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->limited());
    EXPECT_TRUE(store.chargeChunk(*huge, "alice", 8192, false));
    EXPECT_EQ(credit("alice"), UINT64_MAX - 1 - 2048);
}

TEST_F(RatioStoreTest, CompletedUploadsAddTheirBytes) {
    store.creditUpload("alice", 5000);
    EXPECT_EQ(credit("alice"), 5000u);
    store.creditUpload("alice", 2500);
    EXPECT_EQ(credit("alice"), 7500u);
    // An unreadable credit counts as 0.
    writeFile(creditPath("carol"), "abc");
    store.creditUpload("carol", 10);
    EXPECT_EQ(credit("carol"), 10u);
}

TEST_F(RatioStoreTest, AReloadedTableCountsFromTheNextChunk) {
    setCredit("alice", 1000);
    std::optional<DownloadAllowance> allowance = store.beginDownload("alice");
    ASSERT_TRUE(allowance);
    EXPECT_TRUE(store.chargeChunk(*allowance, "alice", 400, false));
    EXPECT_EQ(credit("alice"), 900u); // (4000 - 400) / 4
    store.reload(RateTable::parse("alice:2\r"), dir.path() + "/");
    EXPECT_TRUE(store.chargeChunk(*allowance, "alice", 400, false));
    EXPECT_EQ(credit("alice"), 700u); // (1800 - 400) / 2
    // No longer listed: free, nothing written.
    store.reload(RateTable{}, dir.path() + "/");
    EXPECT_TRUE(store.chargeChunk(*allowance, "alice", 400, false));
    EXPECT_EQ(credit("alice"), 700u);
}

} // namespace
