#include "services/HLTrackerRegister.h"

#include "net/AsyncDNS.h"
#include "support/LoopbackNames.h"
#include "support/UdpReceiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::recursive_mutex& serverLock() {
    static std::recursive_mutex lock;
    return lock;
}

// The server's side of the values: copied under the server lock, as the server core will.
class FakeServer : public TrackerSource {
public:
    explicit FakeServer(TrackerValues values) : mValues(std::move(values)) {}

    void set(TrackerValues values) {
        std::lock_guard server(serverLock());
        mValues = std::move(values);
    }

    TrackerValues trackerValues() override {
        std::lock_guard server(serverLock());
        return mValues;
    }

private:
    TrackerValues mValues;
};

// A resolver whose answer for "slow.test" waits until the test lets it go.
class GatedNames : public LookupResolver {
public:
    std::optional<uint32_t> forward(const std::string& hostName) override {
        if (hostName != "slow.test")
            return LoopbackNames::instance().forward(hostName);
        std::unique_lock lock(mLock);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, 5s, [this] { return mReleased; });
        return htonl(0x7F000024); // 127.0.0.36
    }
    std::string reverse(uint32_t) override { return {}; }

    bool waitEntered() {
        std::unique_lock lock(mLock);
        return mChanged.wait_for(lock, 3s, [this] { return mEntered; });
    }
    void release() {
        std::lock_guard lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mReleased = false;
};

TrackerValues values(std::string name, uint64_t users, std::vector<TrackerEntry> trackers) {
    return {std::move(name), "a test server", 5500, users, std::move(trackers)};
}

std::string datagramOf(const TrackerValues& v, const std::string& pass) {
    return trackerDatagram(v.port, v.userCount, v.name, v.description, pass);
}

class HLTrackerRegisterTest : public testing::Test {
protected:
    void SetUp() override { setLookupResolver(&mNames); }
    void TearDown() override {
        mNames.release();
        stopLookupService();
        setLookupResolver(nullptr);
    }

    GatedNames mNames;
};

TEST_F(HLTrackerRegisterTest, FirstCycleReachesNumericAndResolvedTrackersPastAnUnresolvableOne) {
    auto receivers = receiversOnOnePort({"127.0.0.1", "127.0.0.31"});
    const TrackerValues v = values("Varnel", 2,
                                   {{"127.0.0.31", "one"},
                                    {"nowhere.invalid", "lost"},
                                    {"localhost", "two"},
                                    {"localhost", "shadowed"}});
    FakeServer server(v);
    HLTrackerRegister tracker(server, serverLock(), HLTrackerRegister::kPeriod,
                              receivers[0]->port());
    tracker.start();

    EXPECT_EQ(receivers[1]->receive(), datagramOf(v, "one"));
    // Both "localhost" entries are answered with the first one's pass.
    EXPECT_EQ(receivers[0]->receive(), datagramOf(v, "two"));
    EXPECT_EQ(receivers[0]->receive(), datagramOf(v, "two"));
}

TEST_F(HLTrackerRegisterTest, ChangedValuesAreUsedOnTheNextCycle) {
    auto receivers = receiversOnOnePort({"127.0.0.32", "127.0.0.33"});
    UdpReceiver& before = *receivers[0];
    UdpReceiver& after = *receivers[1];
    const TrackerValues first = values("before", 1, {{"127.0.0.32", "old"}});
    const TrackerValues second = values("after", 70000, {{"127.0.0.33", "new"}});
    FakeServer server(first);
    HLTrackerRegister tracker(server, serverLock(), 100ms, before.port());
    tracker.start();

    ASSERT_EQ(before.receive(), datagramOf(first, "old"));
    server.set(second);
    EXPECT_EQ(after.receive(), datagramOf(second, "new"));

    // Loopback delivers at once, so whatever the old tracker got was queued by now.
    while (before.receive(0ms)) {
    }
    EXPECT_EQ(before.receive(350ms), std::nullopt) << "a removed tracker still gets datagrams";
}

TEST_F(HLTrackerRegisterTest, AnswerForAnEntryRemovedMeanwhileSendsNothing) {
    auto receivers = receiversOnOnePort({"127.0.0.36", "127.0.0.37"});
    UdpReceiver& slow = *receivers[0]; // where "slow.test" resolves to
    UdpReceiver& next = *receivers[1];
    FakeServer server(values("Varnel", 0, {{"slow.test", ""}}));
    HLTrackerRegister tracker(server, serverLock(), 300ms, slow.port());
    tracker.start();
    ASSERT_TRUE(mNames.waitEntered());

    server.set(values("Varnel", 0, {{"127.0.0.37", ""}}));
    mNames.release(); // answered long before the next cycle begins
    ASSERT_TRUE(next.receive());
    EXPECT_EQ(slow.receive(0ms), std::nullopt);
}

TEST_F(HLTrackerRegisterTest, StopDuringTheWaitIsPromptWhileALookupHangs) {
    UdpReceiver receiver("127.0.0.35", 0);
    FakeServer server(values("Varnel", 0, {{"127.0.0.35", ""}, {"slow.test", ""}}));
    HLTrackerRegister tracker(server, serverLock(), HLTrackerRegister::kPeriod, receiver.port());
    tracker.start();
    ASSERT_TRUE(receiver.receive());
    ASSERT_TRUE(mNames.waitEntered());

    const auto begin = std::chrono::steady_clock::now();
    tracker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

} // namespace
