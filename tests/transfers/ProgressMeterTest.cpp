#include "transfers/ProgressMeter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr int64_t kSecond = 1'000'000;

class ProgressMeterTest : public ::testing::Test {
protected:
    std::atomic<int64_t> now{1000 * kSecond};
    MeterClock clock = [this] { return now.load(); };

    void at(double seconds) { now = 1000 * kSecond + static_cast<int64_t>(seconds * kSecond); }
};

TEST_F(ProgressMeterTest, DoneNeverPassesTotalAndChunkTimeIsTickToAdd) {
    ProgressMeter meter(clock);
    EXPECT_FALSE(meter.started());
    meter.start(10000);
    EXPECT_TRUE(meter.started());
    at(1);
    meter.tick();
    at(1.25);
    meter.add(8192);
    EXPECT_EQ(meter.lastChunkMicros(), 250'000);
    meter.add(8192);
    EXPECT_EQ(meter.done(), 10000u);
    meter.add(UINT32_MAX); // no wrap on the way to the cap
    EXPECT_EQ(meter.done(), 10000u);
}

TEST_F(ProgressMeterTest, SpeedIsBytesPerSecondSinceStart) {
    struct Case {
        uint32_t done;
        double addedAt, askedAt; // seconds after start
        uint64_t speed;
    } cases[] = {
        {1500, 1, 1, 1500},           // dividing before multiplying would give 1000
        {999, 1, 1, 999},             // not shown as standing still
        {5000, 0.0005, 0.0005, 5000}, // under a millisecond: done itself
        {60000, 10, 69.9, 6000},      // a pause under a minute keeps the last rate
        {60000, 10, 70, 857},         // from a minute on, the rate runs to now and decays
    };
    for (const Case& c : cases) {
        ProgressMeter meter(clock);
        at(0);
        meter.start(100000);
        EXPECT_EQ(meter.speed(), 0u) << "nothing added yet";
        at(c.addedAt);
        meter.add(c.done);
        at(c.askedAt);
        EXPECT_EQ(meter.speed(), c.speed) << c.done << " bytes at " << c.addedAt << " s";
    }
}

TEST_F(ProgressMeterTest, StalledAfterTheStallTimeWithoutBytes) {
    ProgressMeter meter(clock, std::chrono::seconds{5});
    at(100);
    EXPECT_FALSE(meter.stalled()) << "never before start";
    at(0);
    meter.start(1000);
    at(4.999);
    EXPECT_FALSE(meter.stalled());
    at(5);
    EXPECT_TRUE(meter.stalled()) << "no chunk since start";
    meter.add(1);
    EXPECT_FALSE(meter.stalled());
    at(9.9);
    EXPECT_FALSE(meter.stalled());
    at(10);
    EXPECT_TRUE(meter.stalled());

    ProgressMeter standard(clock);
    at(0);
    standard.start(1000);
    at(299.9);
    EXPECT_FALSE(standard.stalled());
    at(300);
    EXPECT_TRUE(standard.stalled());
}

TEST_F(ProgressMeterTest, ReadWhileAnotherThreadWrites) {
    // Run under ThreadSanitizer, this fails if any field is a plain word.
    ProgressMeter meter(steadyMicroseconds, std::chrono::seconds{1});
    meter.start(20000);
    std::thread worker([&] {
        for (int i = 0; i < 20000; ++i) {
            meter.tick();
            meter.add(1);
        }
    });
    uint32_t last = 0;
    while (last < 20000) {
        uint32_t done = meter.done();
        ASSERT_GE(done, last);
        last = done;
        (void)meter.speed();
        (void)meter.stalled();
        (void)meter.lastChunkMicros();
    }
    worker.join();
    EXPECT_EQ(meter.done(), 20000u);
}

} // namespace
