// One user against everybody else on the transfer side: requests that are never connected,
// waiting records taken by the dozen, transfer connections opened by the hundred and downloads
// lined up to take every running slot. Each is the attack as a client would make it.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace transfertest;

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kLargeSize = 32u << 20; // a download its client does not read keeps running

class TransferLimitsTest : public TransferTest {
protected:
    // How many downloads of this login run.
    size_t runningOf(const std::string& login) {
        size_t count = 0;
        f.onServer([&](HLServer& s) {
            for (TransferWorker* w : s.transfers().runningDownloads())
                if (w->record().login == login)
                    ++count;
        });
        return count;
    }
    bool runs(uint32_t reference) {
        return eventually([reference](TransferCoordinator& t) {
            for (TransferWorker* w : t.runningDownloads())
                if (w->record().reference == reference)
                    return true;
            return false;
        });
    }
};

// A user who asks and asks without ever connecting gets eight records; then "Task Error" for
// either kind, while others are served. Once the records have aged out, the user is served
// again and the old numbers name nothing.
TEST_F(TransferLimitsTest, WaitingRecordsAreCappedPerUserAndExpire) {
    startServer([](ServerConfig& c) {
        c.transferWaitTime = 1;
        c.floodCount = 0; // an attacker paces the requests anyway
    });
    file("abc", patterned(1000));
    folder("Uploads");
    TestClient hoarder = user("hoarder", {DownloadFile, UploadFile});
    TestClient other = user("other", {DownloadFile});

    std::vector<uint32_t> held;
    for (int i = 0; i < 20; ++i) {
        Ticket t = askDownload(hoarder, "abc");
        if (t.accepted())
            held.push_back(*t.reference);
        else
            EXPECT_EQ(t.error, kTaskError);
    }
    EXPECT_EQ(held.size(), 8u);
    EXPECT_EQ(askUpload(hoarder, "new", {"Uploads"}, 1000).error, kTaskError);
    EXPECT_TRUE(askDownload(other, "abc").accepted());

    std::this_thread::sleep_for(milliseconds(1100));
    Ticket fresh = askDownload(hoarder, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(fresh.accepted()) << "the old records have expired";
    TransferClient stale = open(held.front());
    EXPECT_EQ(stale.readUntilClosed(2000), "");
    TransferClient transfer = open(*fresh.reference);
    EXPECT_EQ(transfer.readUntilClosed(5000), patterned(1000));
}

// Accepted uploads whose client never connects hold their slots only until they expire; then
// another user's upload goes through, and the expired one cannot start any more.
TEST_F(TransferLimitsTest, UploadsNeverConnectedGiveUpTheirSlots) {
    startServer([](ServerConfig& c) {
        c.maxUploads = 2;
        c.transferWaitTime = 1;
    });
    folder("Uploads");
    TestClient hoarder = user("hoarder", {UploadFile});
    TestClient other = user("other", {UploadFile});
    Ticket first = askUpload(hoarder, "one", {"Uploads"}, 1000);
    ASSERT_TRUE(first.accepted());
    ASSERT_TRUE(askUpload(hoarder, "two", {"Uploads"}, 1000).accepted());
    EXPECT_EQ(askUpload(other, "mine", {"Uploads"}, 1000).error, kTaskError);

    std::this_thread::sleep_for(milliseconds(1100));
    EXPECT_TRUE(upload(other, "mine", {"Uploads"}, "TEXT", patterned(3000)));
    EXPECT_EQ(fileContents(at("Uploads/mine")), patterned(3000));
    TransferClient late = open(*first.reference);
    late.sendRaw(uploadStream("TEXT", "one", patterned(100)));
    EXPECT_TRUE(late.waitClosed());
    EXPECT_FALSE(fileExists(at("Uploads/one.hpf")));
    EXPECT_FALSE(fileExists(at("Uploads/one")));
}

// Two downloads asked for before either connects: one runs, the other waits, and a freed slot
// goes to the next user in line rather than to the second download of a user whose first one
// runs.
TEST_F(TransferLimitsTest, OneUserNeverHoldsTwoRunningSlots) {
    startServer([](ServerConfig& c) { c.maxDownloads = 2; });
    sparseFile("large", kLargeSize);
    TestClient x = user("x", {DownloadFile}), a = user("a", {DownloadFile}),
               b = user("b", {DownloadFile});
    Ticket tx = askDownload(x, "large", {}, std::nullopt, true);
    Ticket a1 = askDownload(a, "large", {}, std::nullopt, true);
    Ticket a2 = askDownload(a, "large", {}, std::nullopt, true);
    Ticket tb = askDownload(b, "large", {}, std::nullopt, true);
    ASSERT_TRUE(tx.accepted() && a1.accepted() && a2.accepted() && tb.accepted());

    TransferClient xx = openRunning(*tx.reference);
    TransferClient xa1 = openRunning(*a1.reference);
    TransferClient xa2 = open(*a2.reference);
    auto notice = a.waitFor(TranQueuePosition);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->integer(FieldWaitingCount), 1u);
    TransferClient xb = open(*tb.reference);
    notice = b.waitFor(TranQueuePosition);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->integer(FieldWaitingCount), 2u);

    xx.close();
    EXPECT_TRUE(runs(*tb.reference)) << "b passes a's second download";
    notice = a.waitFor(TranQueuePosition);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->integer(FieldTransferRef), a2.reference);
    EXPECT_EQ(notice->integer(FieldWaitingCount), 1u);
    EXPECT_EQ(runningOf("a"), 1u);
    EXPECT_TRUE(eventually([](TransferCoordinator& t) { return t.downloadQueue().size() == 1; }));

    xa1.close();
    EXPECT_TRUE(runs(*a2.reference));
    EXPECT_EQ(runningOf("a"), 1u);
    xa2.close();
    xb.close();
    EXPECT_TRUE(idle());
}

// Silent transfer connections are capped per address and in all: those over a cap are closed
// at once (and reported once, not once each), the others stay, and a place that frees is taken
// again.
TEST_F(TransferLimitsTest, TransferConnectionsAreCappedPerAddressAndInAll) {
    startServer([](ServerConfig& c) {
        c.maxTransferPerAddr = 3;
        c.maxTransferConnections = 5;
    });
    TestClient a = user("a", {DownloadFile}, "127.0.0.2");
    TestClient b = user("b", {DownloadFile}, "127.0.0.3");
    auto connectFrom = [&](const char* address) {
        auto t = std::make_unique<TransferClient>();
        EXPECT_TRUE(t->connect(transferPort(), address));
        return t;
    };
    std::vector<std::unique_ptr<TransferClient>> fromA, fromB;
    for (int i = 0; i < 4; ++i)
        fromA.push_back(connectFrom("127.0.0.2"));
    for (int i = 0; i < 3; ++i)
        fromB.push_back(connectFrom("127.0.0.3"));
    EXPECT_TRUE(fromA[3]->waitClosed(1000)) << "a fourth from one address";
    EXPECT_TRUE(fromB[2]->waitClosed(1000)) << "a sixth in all";
    for (auto* t : {fromA[0].get(), fromA[1].get(), fromA[2].get(), fromB[0].get(), fromB[1].get()})
        EXPECT_FALSE(t->waitClosed(50));

    // Once the server has seen one go, its place is taken again.
    fromA[0]->close();
    EXPECT_TRUE(until([&] {
        fromB.push_back(connectFrom("127.0.0.3"));
        return !fromB.back()->waitClosed(100);
    }));
    EXPECT_TRUE(connectFrom("127.0.0.3")->waitClosed(1000));

    ASSERT_TRUE(logged("varnel.log", "transfer connections refused"));
    std::string log = f.log("varnel.log");
    size_t first = log.find("transfer connections refused\t127.0.0.2\t1 since the last report, "
                            "at most 3 per address and 5 in all");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("transfer connections refused", first + 1), std::string::npos)
        << "one line a minute at most";
}

} // namespace
