#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for blocking work that must not hold up the event loop (reading a large
// folder, copying a file). A job runs without any lock; what it has to say to a connection it
// hands back to the loop (EventLoop::post, HLServer::postToClient), never touching a socket.
class WorkerPool {
public:
    // Starts threadCount threads (at least one).
    explicit WorkerPool(size_t threadCount);
    // stop().
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; jobs start in the order given. After stop() the job is dropped. Safe from
    // any thread, with or without the server lock.
    void submit(std::function<void()> job);

    // Drops the jobs not started yet and waits for the running ones. Must not be called with a
    // lock that a job may take (the server lock), nor from a job. Later calls do nothing.
    void stop();

private:
    void run();

    std::mutex mLock; // guards the members below
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mJobs;
    bool mStopping = false;
    std::vector<std::thread> mThreads;
};
