#include "net/WorkerPool.h"

#include <algorithm>
#include <exception>

WorkerPool::WorkerPool(size_t threadCount, size_t maxWaiting)
    : mMaxThreads(std::max<size_t>(threadCount, 1)), mMaxWaiting(maxWaiting) {}

WorkerPool::~WorkerPool() {
    stop();
}

bool WorkerPool::submit(std::function<void()> job) {
    {
        std::scoped_lock lock(mLock);
        if (mStopping || mJobs.size() >= mMaxWaiting)
            return false;
        mJobs.push_back(std::move(job));
        // Every waiting job beyond the idle threads wants a thread of its own, up to the cap.
        if (mJobs.size() > mIdle && mThreads.size() < mMaxThreads) {
            try {
                mThreads.emplace_back([this] { run(); });
            } catch (const std::exception&) {
                // The threads there are take the job in turn; without any it cannot run.
                if (mThreads.empty()) {
                    mJobs.pop_back();
                    return false;
                }
            }
        }
    }
    mChanged.notify_one();
    return true;
}

void WorkerPool::stop() {
    {
        std::scoped_lock lock(mLock);
        if (mStopping && mThreads.empty())
            return;
        mStopping = true;
        mJobs.clear();
    }
    mChanged.notify_all();
    // Nothing starts a thread any more: the list is only read until it is cleared.
    for (std::thread& thread : mThreads)
        if (thread.joinable())
            thread.join();
    std::scoped_lock lock(mLock);
    mThreads.clear();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mLock);
            ++mIdle;
            mChanged.wait(lock, [this] { return mStopping || !mJobs.empty(); });
            --mIdle;
            if (mStopping)
                return;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A failing job costs its own answer, not the pool.
        }
    }
}
