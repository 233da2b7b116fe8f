#include "transfers/TransferCoordinator.h"

#include <gtest/gtest.h>

#include <list>
#include <tuple>

namespace {

constexpr int64_t kSecond = 1'000'000;

struct FakeWorker : TransferWorker {
    FakeWorker(TransferRecord r, const MeterClock& clock)
        : rec(std::move(r)), progress(clock, std::chrono::seconds{5}) {}

    const TransferRecord& record() const override { return rec; }
    const ProgressMeter& meter() const override { return progress; }
    bool isOpen() const override { return open; }
    void shutdown() override {
        ++shutdowns;
        open = false;
    }
    void start() override { ++starts; }

    TransferRecord rec;
    ProgressMeter progress;
    bool open = true;
    int shutdowns = 0;
    int starts = 0;
};

using Notice = std::tuple<uint16_t, uint32_t, uint32_t>; // user id, reference, position

struct RecordingNotices : TransferNotices {
    void queuePosition(uint16_t userId, uint32_t reference, uint32_t position) override {
        sent.emplace_back(userId, reference, position);
    }
    std::vector<Notice> sent;
};

constexpr uint16_t A = 1, B = 2, C = 3, D = 4;

class TransferCoordinatorTest : public ::testing::Test {
protected:
    std::atomic<int64_t> now{1000 * kSecond};
    MeterClock clock = [this] { return now.load(); };
    RecordingNotices notices;
    uint32_t nextWord = 100;
    TransferCoordinator coordinator{notices, {1, 2}, [this] { return nextWord++; }, clock};
    std::list<FakeWorker> workers; // stable addresses

    static TransferRecord recordOf(uint16_t user, TransferKind kind, std::string name = "abc") {
        TransferRecord r;
        r.userId = user;
        r.kind = kind;
        r.itemName = std::move(name);
        r.size = 1000;
        return r;
    }

    // A request answered with a reference; 0 when refused.
    uint32_t request(uint16_t user, TransferKind kind = TransferKind::Download) {
        return coordinator.addWaiting(recordOf(user, kind)).value_or(0);
    }

    // The transfer connection naming reference: claimed and admitted, started unless queued.
    FakeWorker& connect(uint32_t reference) {
        auto record = coordinator.claimTransfer(reference);
        EXPECT_TRUE(record) << "reference " << reference;
        FakeWorker& w = workers.emplace_back(record.value_or(TransferRecord{}), clock);
        if (w.rec.kind == TransferKind::Upload) {
            coordinator.addRunningUpload(w);
            w.start();
        } else if (!coordinator.admitDownload(w)) {
            w.start();
        }
        return w;
    }

    FakeWorker& download(uint16_t user) { return connect(request(user)); }

    // The worker reports its end the way a transfer thread does.
    void finish(FakeWorker& w, uint32_t bytes = 0) {
        if (bytes > 0) {
            w.progress.start(bytes);
            w.progress.add(bytes);
        }
        w.open = false;
        if (w.rec.kind == TransferKind::Upload)
            coordinator.uploadEnded(w);
        else
            coordinator.downloadEnded(w);
        w.rec.kind = TransferKind::None;
    }

    std::vector<Notice> takeNotices() { return std::exchange(notices.sent, {}); }
};

TEST_F(TransferCoordinatorTest, QueuePositionsUntilADownloadRuns) {
    FakeWorker& a = download(A);
    FakeWorker& b = download(B);
    FakeWorker& c = download(C);
    EXPECT_EQ(a.starts, 1);
    EXPECT_EQ(b.starts + c.starts, 0);
    EXPECT_EQ(takeNotices(),
              (std::vector<Notice>{{B, b.rec.reference, 1}, {C, c.rec.reference, 2}}));

    finish(a, 1000);
    EXPECT_EQ(b.starts, 1);
    EXPECT_EQ(coordinator.runningDownloads(), std::vector<TransferWorker*>{&b});
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{C, c.rec.reference, 1}})) << "none for B";

    finish(b, 500);
    EXPECT_EQ(c.starts, 1);
    EXPECT_TRUE(takeNotices().empty());
    finish(c);
    EXPECT_TRUE(coordinator.runningDownloads().empty());
    EXPECT_EQ(coordinator.finishedDownloads().count, 2u) << "c moved nothing";
    EXPECT_EQ(coordinator.finishedDownloads().bytes, 1500u);
}

TEST_F(TransferCoordinatorTest, OneRunningDownloadPerUser) {
    coordinator.setLimits({5, 5});
    FakeWorker& first = download(A);
    EXPECT_EQ(request(A), 0u) << "refused while one runs";
    EXPECT_NE(request(B), 0u);

    // Requests accepted before either connects: the second waits in the queue for the first,
    // even with free slots.
    finish(first);
    uint32_t second = request(A);
    uint32_t third = request(A);
    ASSERT_NE(second, 0u);
    ASSERT_NE(third, 0u);
    FakeWorker& running = connect(second);
    FakeWorker& queued = connect(third);
    EXPECT_EQ(running.starts, 1);
    EXPECT_EQ(queued.starts, 0);
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{A, third, 1}}));
    finish(running);
    EXPECT_EQ(queued.starts, 1);
}

TEST_F(TransferCoordinatorTest, NewRequestReplacesTheQueuedDownload) {
    FakeWorker& a = download(A);
    FakeWorker& d = download(D);
    FakeWorker& old = download(B);
    FakeWorker& c = download(C);
    takeNotices();

    uint32_t renewed = request(B);
    EXPECT_NE(renewed, 0u);
    EXPECT_NE(renewed, old.rec.reference);
    EXPECT_EQ(old.shutdowns, 1);

    // The closed entry keeps its place until its worker reports, and counts for the others.
    finish(a, 10);
    EXPECT_EQ(d.starts, 1);
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{C, c.rec.reference, 2}}));

    finish(old);
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{C, c.rec.reference, 1}}));
    EXPECT_EQ(coordinator.finishedDownloads().count, 1u) << "the replaced one moved nothing";

    FakeWorker& fresh = connect(renewed);
    EXPECT_EQ(fresh.starts, 0);
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{B, renewed, 2}}));
}

TEST_F(TransferCoordinatorTest, WaitingUploadsHoldTheirSlotsUntilTheirUsersLeave) {
    uint32_t a = request(A, TransferKind::Upload);
    uint32_t b = request(B, TransferKind::Upload);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(request(C, TransferKind::Upload), 0u);
    EXPECT_NE(request(D), 0u) << "downloads have slots of their own";

    coordinator.dropUserTransfers(A);
    EXPECT_FALSE(coordinator.claimTransfer(a));
    uint32_t c = request(C, TransferKind::Upload);
    ASSERT_NE(c, 0u);
    FakeWorker& running = connect(c); // a running upload holds its slot too
    EXPECT_EQ(request(A, TransferKind::Upload), 0u);

    coordinator.dropUserTransfers(B);
    EXPECT_NE(request(A, TransferKind::Upload), 0u);
    finish(running, 300);
    EXPECT_NE(request(D, TransferKind::Upload), 0u);
    EXPECT_EQ(coordinator.finishedUploads().count, 1u);
    EXPECT_EQ(coordinator.finishedUploads().bytes, 300u);
}

// Two downloads of one user never run at once: a freed slot goes to the first queued download
// whose user has none running; the ones passed over keep their order and learn their places.
TEST_F(TransferCoordinatorTest, PromotionPassesOverUsersWithADownloadRunning) {
    coordinator.setLimits({2, 5});
    uint32_t a2 = request(A); // accepted before A's first download connects
    uint32_t d2 = request(D);
    FakeWorker& x = download(C);
    FakeWorker& a1 = download(A);
    FakeWorker& second = connect(a2);
    FakeWorker& b = download(B);
    FakeWorker& d = download(D);
    EXPECT_EQ(takeNotices(),
              (std::vector<Notice>{{A, a2, 1}, {B, b.rec.reference, 2}, {D, d.rec.reference, 3}}));

    finish(x);
    EXPECT_EQ(second.starts, 0) << "A's first download still runs";
    EXPECT_EQ(b.starts, 1);
    EXPECT_EQ(coordinator.runningDownloads(), (std::vector<TransferWorker*>{&a1, &b}));
    EXPECT_EQ(takeNotices(), (std::vector<Notice>{{A, a2, 1}, {D, d.rec.reference, 2}}));

    // A closed entry is passed over too: it only waits for its worker to report.
    second.open = false;
    finish(a1);
    EXPECT_EQ(second.starts, 0);
    EXPECT_EQ(d.starts, 1);
    finish(second);
    EXPECT_TRUE(coordinator.downloadQueue().empty());

    // With no queued download allowed to run, a slot stays free.
    coordinator.setLimits({3, 5});
    FakeWorker& waitsForD = connect(d2);
    EXPECT_EQ(waitsForD.starts, 0);
    finish(b);
    EXPECT_EQ(waitsForD.starts, 0);
    EXPECT_EQ(coordinator.runningDownloads(), std::vector<TransferWorker*>{&d});
    finish(d);
    EXPECT_EQ(waitsForD.starts, 1);
}

// Requests that hold something without moving a byte (waiting records of both kinds, open
// queued downloads) are capped per user; a refusal changes nothing.
TEST_F(TransferCoordinatorTest, AUserHoldsAtMostItsShareOfWaitingRequests) {
    coordinator.setLimits({1, 50, 3});
    FakeWorker& running = download(B);
    FakeWorker& queued = download(A); // behind B
    uint32_t first = request(A, TransferKind::Upload);
    ASSERT_NE(first, 0u);
    ASSERT_NE(request(A, TransferKind::Upload), 0u);
    EXPECT_EQ(request(A, TransferKind::Upload), 0u) << "a queued download and two uploads";
    EXPECT_NE(request(C), 0u) << "others have their own share";

    // The download that replaces the queued one takes its place in the share.
    uint32_t replacement = request(A);
    EXPECT_NE(replacement, 0u);
    EXPECT_EQ(queued.shutdowns, 1);
    EXPECT_EQ(request(A), 0u);

    // A claimed record leaves the share: a running upload holds a slot, not a place.
    connect(first);
    EXPECT_NE(request(A, TransferKind::Upload), 0u);
    EXPECT_EQ(request(A, TransferKind::Upload), 0u);

    // With a smaller share, a download that would replace the queued one is refused, and the
    // queued one stays.
    finish(queued);
    FakeWorker& requeued = connect(replacement);
    coordinator.setLimits({1, 50, 2});
    EXPECT_EQ(request(A), 0u);
    EXPECT_EQ(requeued.shutdowns, 0);
    finish(running);
    EXPECT_EQ(requeued.starts, 1);
}

// A record whose client never connects expires: it cannot be claimed any more, and stops
// holding its upload slot and its user's share.
TEST_F(TransferCoordinatorTest, WaitingRecordsExpire) {
    coordinator.setLimits({1, 1, 2, std::chrono::seconds(10)});
    uint32_t upload = request(A, TransferKind::Upload);
    uint32_t download = request(A);
    ASSERT_NE(upload, 0u);
    ASSERT_NE(download, 0u);
    EXPECT_EQ(request(B, TransferKind::Upload), 0u) << "the slot is held";
    EXPECT_EQ(request(A), 0u) << "the share is used up";

    now += 9 * kSecond;
    EXPECT_EQ(request(B, TransferKind::Upload), 0u) << "not yet expired";
    uint32_t late = request(B);
    ASSERT_NE(late, 0u);
    now += 1 * kSecond;
    EXPECT_FALSE(coordinator.claimTransfer(upload)) << "too old to be claimed";
    EXPECT_NE(request(B, TransferKind::Upload), 0u) << "the slot is free again";
    EXPECT_NE(request(A), 0u);
    EXPECT_FALSE(coordinator.claimTransfer(download));

    coordinator.expireWaiting();
    EXPECT_EQ(coordinator.waiting().size(), 3u);
    now += 10 * kSecond;
    coordinator.expireWaiting();
    EXPECT_TRUE(coordinator.waiting().empty());
    EXPECT_FALSE(coordinator.claimTransfer(late));
}

TEST_F(TransferCoordinatorTest, ClaimingTakesTheWaitingRecordOnce) {
    EXPECT_FALSE(coordinator.claimTransfer(0));
    TransferRecord r = recordOf(A, TransferKind::RawDownload, "song");
    r.offset = 200;
    r.localPath = "/files/song";
    r.clientSerial = 77;
    uint32_t reference = coordinator.addWaiting(r).value();
    EXPECT_FALSE(coordinator.claimTransfer(reference + 1));
    EXPECT_FALSE(coordinator.claimTransfer(0));

    auto claimed = coordinator.claimTransfer(reference);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->reference, reference);
    EXPECT_EQ(claimed->kind, TransferKind::RawDownload);
    EXPECT_EQ(claimed->offset, 200u);
    EXPECT_EQ(claimed->localPath, "/files/song");
    EXPECT_EQ(claimed->clientSerial, 77u);
    EXPECT_FALSE(coordinator.claimTransfer(reference));

    TransferRecord none = recordOf(A, TransferKind::None);
    EXPECT_FALSE(coordinator.addWaiting(none)) << "a record without a kind is no request";
}

TEST_F(TransferCoordinatorTest, ReferencesAreNeverReusedWhileInUse) {
    TransferCoordinator repeating(notices, {5, 5}, [n = 0u]() mutable {
        static const uint32_t words[] = {0, 7, 7, 0, 7, 9, 7, 11};
        return words[n++];
    });
    uint32_t first = repeating.addWaiting(recordOf(A, TransferKind::Download)).value();
    uint32_t second = repeating.addWaiting(recordOf(B, TransferKind::Download)).value();
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(second, 9u);
    // Once claimed, 7 names a running download: the next request still avoids it.
    FakeWorker& w = workers.emplace_back(*repeating.claimTransfer(7), clock);
    repeating.admitDownload(w);
    EXPECT_EQ(repeating.addWaiting(recordOf(C, TransferKind::Download)).value(), 11u);
}

TEST_F(TransferCoordinatorTest, LeavingUserLosesDownloadsButUploadsGoOn) {
    coordinator.setLimits({1, 5});
    uint32_t second = request(A); // accepted before the first one connects
    FakeWorker& running = download(A);
    FakeWorker& upload = connect(request(A, TransferKind::Upload));
    FakeWorker& other = download(B);
    FakeWorker& queued = connect(second);
    uint32_t waiting = request(A, TransferKind::Upload);
    uint32_t othersWaiting = request(B, TransferKind::Upload);

    coordinator.dropUserTransfers(A);
    EXPECT_EQ(running.shutdowns, 1);
    EXPECT_EQ(queued.shutdowns, 1);
    EXPECT_EQ(upload.shutdowns, 0) << "the bytes already sent must still arrive";
    EXPECT_EQ(other.shutdowns, 0);
    EXPECT_FALSE(coordinator.claimTransfer(waiting));
    EXPECT_TRUE(coordinator.claimTransfer(othersWaiting));

    coordinator.dropUserTransfers(A); // already shut down: not again
    EXPECT_EQ(running.shutdowns, 1);
}

TEST_F(TransferCoordinatorTest, StalledRunningTransfersAreShutDown) {
    coordinator.setLimits({2, 5});
    FakeWorker& moving = download(A);
    FakeWorker& silent = download(B);
    FakeWorker& queued = download(C);
    FakeWorker& upload = connect(request(D, TransferKind::Upload));
    moving.progress.start(1000);
    silent.progress.start(1000);
    upload.progress.start(1000);
    queued.progress.start(1000);

    now += 4 * kSecond;
    moving.progress.add(10);
    coordinator.closeStalledTransfers();
    EXPECT_EQ(silent.shutdowns + upload.shutdowns, 0);

    now += 1 * kSecond; // five seconds since start, one since moving's last chunk
    coordinator.closeStalledTransfers();
    EXPECT_EQ(silent.shutdowns, 1);
    EXPECT_EQ(upload.shutdowns, 1);
    EXPECT_EQ(moving.shutdowns, 0);
    EXPECT_EQ(queued.shutdowns, 0) << "a queued download waits without moving";
}

TEST_F(TransferCoordinatorTest, AnEndReportedTwiceCountsOnce) {
    FakeWorker& a = download(A);
    FakeWorker& b = download(B);
    FakeWorker& up = connect(request(C, TransferKind::Upload));
    finish(a, 100);
    coordinator.downloadEnded(a);
    coordinator.uploadEnded(a); // not an upload
    finish(up, 50);
    coordinator.uploadEnded(up);
    EXPECT_EQ(coordinator.finishedDownloads().count, 1u);
    EXPECT_EQ(coordinator.finishedDownloads().bytes, 100u);
    EXPECT_EQ(coordinator.finishedUploads().bytes, 50u);
    EXPECT_EQ(b.starts, 1) << "promoted once";
    EXPECT_EQ(coordinator.runningDownloads().size(), 1u);
}

TEST_F(TransferCoordinatorTest, StatusTexts) {
    coordinator.setLimits({1, 5});
    FakeWorker& running = download(A);
    TransferRecord r = recordOf(B, TransferKind::Download, "song.mp3");
    r.size = 3 * 1024 * 1024;
    r.offset = 1024 * 1024;
    FakeWorker& queued = connect(coordinator.addWaiting(r).value());

    EXPECT_EQ(coordinator.transferStatusText(running, 0), "abc\r0 byte Connecting...\r\r");
    running.progress.start(4096);
    EXPECT_EQ(coordinator.transferStatusText(running, 0), "abc\r4.0Kb Connecting...\r\r");

    now += 2 * kSecond;
    running.progress.add(1024);
    EXPECT_EQ(coordinator.transferStatusText(running, 0),
              "abc\r25.0% of 4.0Kb at 512 bytes/sec\r6 secs remaining\r\r");
    EXPECT_EQ(coordinator.transferStatusText(queued, 1),
              "1) song.mp3 2.0Mb\rnext spot in 6 secs\r\r");
    EXPECT_EQ(coordinator.userDownloadsText(B), coordinator.transferStatusText(queued, 1));

    now += 2000 * kSecond; // the speed decays to nothing
    EXPECT_EQ(coordinator.transferStatusText(running, 0), "abc\rStalled at 25.0% of 4.0Kb\r\r");
    EXPECT_EQ(coordinator.transferStatusText(queued, 1),
              "1) song.mp3 2.0Mb\rnext spot in 49710 days 6 hrs 28 mins 15 secs\r\r");

    EXPECT_EQ(coordinator.countsText(), "download : 1 / upload : 0");
    connect(request(C, TransferKind::Upload));
    EXPECT_EQ(coordinator.countsText(), "download : 1 / upload : 1");

    FakeWorker& longName =
        workers.emplace_back(recordOf(D, TransferKind::Download, std::string(2000, 'x')), clock);
    std::string text = coordinator.transferStatusText(longName, 0);
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text, std::string(1023, 'x'));
}

TEST_F(TransferCoordinatorTest, UserTransfersListRunningQueuedThenUploads) {
    coordinator.setLimits({1, 5});
    uint32_t second = request(A);
    FakeWorker& running = download(A);
    download(B);
    FakeWorker& queued = connect(second);
    FakeWorker& upload = connect(request(A, TransferKind::Upload));
    EXPECT_EQ(coordinator.userDownloadsText(A), coordinator.transferStatusText(running, 0) +
                                                    coordinator.transferStatusText(queued, 2));
    EXPECT_EQ(coordinator.userUploadsText(A), coordinator.transferStatusText(upload, 0));
    EXPECT_EQ(coordinator.userDownloadsText(C) + coordinator.userUploadsText(C), "");
}

TEST_F(TransferCoordinatorTest, NextSpotIsTheSoonestRunningDownload) {
    EXPECT_EQ(coordinator.nextSpotSeconds(), 0u) << "nothing runs";
    coordinator.setLimits({3, 5});
    FakeWorker& still = download(A);   // started, no bytes: no estimate
    FakeWorker& slow = download(B);    // 100 s left
    FakeWorker& closing = download(C); // under a second left
    still.progress.start(1000);
    EXPECT_EQ(coordinator.nextSpotSeconds(), UINT32_MAX);

    slow.progress.start(2000);
    closing.progress.start(2000);
    now += 100 * kSecond;
    slow.progress.add(1000); // 10 bytes/sec, 1000 left
    EXPECT_EQ(coordinator.nextSpotSeconds(), 100u);
    closing.progress.add(1990); // 19 bytes/sec, 10 left
    EXPECT_EQ(coordinator.nextSpotSeconds(), 0u) << "a download about to end is the soonest";
}

} // namespace
