#pragma once

#include <thread>

// Base of every worker thread: a derived class supplies run(), its owner starts the thread and
// joins it before destroying the object (the thread never destroys its own object).
class BThread {
public:
    BThread() = default;
    BThread(const BThread&) = delete;
    BThread& operator=(const BThread&) = delete;

    // Joins a thread that is still running so that destruction never terminates the process.
    // Owners must join first: by the time this runs, the derived part of run() is gone.
    virtual ~BThread();

    // The thread's body. An exception that leaves it ends the thread silently.
    virtual void run() = 0;

    // Starts a thread that calls run(). Throws std::logic_error when a started thread has not
    // been joined yet, std::system_error when no thread can be created. Restart after join is fine.
    void start();

    // Waits until run() has returned. Does nothing when the thread was not started or was joined.
    // Must not be called from the thread itself.
    void join();

    // True from start() until join().
    bool joinable() const;

private:
    std::thread mThread; // the running thread, empty before start and after join
};
