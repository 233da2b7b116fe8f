#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for blocking work that must not hold up the event loop (reading a large
// folder, copying a file, probing an address). A job runs without any lock; what it has to say
// to a connection it hands back to the loop (EventLoop::post, HLServer::postToClient), never
// touching a socket.
class WorkerPool {
public:
    // At most threadCount threads (at least one), each started when a job finds no idle one,
    // and at most maxWaiting jobs waiting for a thread.
    explicit WorkerPool(size_t threadCount, size_t maxWaiting = SIZE_MAX);
    // stop().
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; jobs start in the order given. False, and the job is dropped, after stop(),
    // when maxWaiting jobs wait already, or when no thread runs and none can be started. Safe
    // from any thread, with or without the server lock.
    bool submit(std::function<void()> job);

    // Drops the jobs not started yet and waits for the running ones. Must not be called with a
    // lock that a job may take (the server lock), nor from a job. Later calls do nothing.
    void stop();

private:
    void run();

    const size_t mMaxThreads;
    const size_t mMaxWaiting;
    std::mutex mLock; // guards the members below
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mJobs;
    size_t mIdle = 0; // threads waiting for a job
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};
