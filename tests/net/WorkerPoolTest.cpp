/*
 * Drives WorkerPool through submit() and stop() with jobs that hold at latches and shared futures,
 * so a test decides when a job begins and ends. Between them the tests pin down the order of jobs
 * on one thread, what a stop does to running and queued jobs, the bounds on threads and queue, and
 * survival of a job that throws.
 */
#include "net/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsJobsInTheOrderGiven) {
    std::mutex lock;
    std::vector<int> ran;
    std::latch allDone(50);
    {
        WorkerPool pool(1);
        for (int i = 0; i < 50; ++i)
            pool.submit([&, i] {
                std::scoped_lock guard(lock);
                ran.push_back(i);
                allDone.count_down();
            });
        allDone.wait();
    }
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i)
        expected.push_back(i);
    EXPECT_EQ(ran, expected);
}

TEST(WorkerPool, StopWaitsForRunningJobsAndDropsTheRest) {
    WorkerPool pool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch started(1);
    std::atomic<bool> firstDone{false};
    std::atomic<bool> laterRan{false};
    pool.submit([&] {
        started.count_down();
        released.wait();
        firstDone = true;
    });
    pool.submit([&] { laterRan = true; });
    // The one worker is now held by the first job, so the second is certainly still queued when
    // the stop comes.
    started.wait();

    auto stopping = std::async(std::launch::async, [&] { pool.stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "a running job was cut";
    release.set_value();
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(firstDone);
    pool.submit([&] { laterRan = true; });
    pool.stop();
    EXPECT_FALSE(laterRan) << "a job ran after the stop";
}

TEST(WorkerPool, RunsAtMostItsThreadsAtOnceAndRefusesJobsBeyondTheQueue) {
    WorkerPool pool(2, 3);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, most{0}, ran{0};
    std::latch finished(5);
    auto job = [&] {
        int now = ++running;
        // Raises most to now unless another job has set it as high: a failed exchange reloads
        // seen, and the loop ends once seen is no longer below now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        released.wait();
        --running;
        ++ran;
        finished.count_down();
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(pool.submit(job)) << i;
        // The first two jobs must have left the queue before more come, or they would take up some
        // of its three places and a later submit would be refused.
        while (i < 2 && running < i + 1)
            std::this_thread::yield();
    }
    // Two run, three wait: the queue is full until one ends.
    EXPECT_FALSE(pool.submit(job));
    release.set_value();
    finished.wait();
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(pool.submit([] {}));
}

TEST(WorkerPool, AFailingJobDoesNotStopThePool) {
    WorkerPool pool(1);
    std::latch done(1);
    pool.submit([] { throw std::runtime_error("broken"); });
    pool.submit([&] { done.count_down(); });
    done.wait();
}

} // namespace
