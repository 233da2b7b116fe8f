#include "net/WorkerPool.h"

WorkerPool::WorkerPool(size_t threadCount) {
    if (threadCount == 0)
        threadCount = 1;
    mThreads.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i)
        mThreads.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::scoped_lock lock(mLock);
        if (mStopping)
            return;
        mJobs.push_back(std::move(job));
    }
    mChanged.notify_one();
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
            mChanged.wait(lock, [this] { return mStopping || !mJobs.empty(); });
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
