#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <thread>
#include <vector>

class AsyncTCPSocket;
class FlushPool;

// The readiness loop of the server thread, over epoll. It watches each registered socket for
// reading while the socket is active and for writing while it has writePending set, and calls
// the socket's handlers. The loop owns no socket: owners destroy theirs, which unregisters them.
//
// A pass dispatches only the sockets the poller reported, so its cost follows the busy
// connections, not the registered ones. A socket that is handled, or that leaves the loop during
// the pass, drops out of the pass's ready set before anything else runs, so no readiness is
// handled twice and no handler reaches a socket that left.
//
// Threads: the thread that runs runOnce (the loop thread) is the only one that touches a socket
// of the loop: reads, writes, closes, interest changes, registration and destruction. Another
// thread that needs a socket hands the work over with post() (or asks for a flush with
// requestFlush()); shared state that is not a socket is guarded by its owner's lock. A posted
// task may run after the object it names is gone, so it must find that object again on the loop
// thread (see HLServer::postToClient) instead of keeping a pointer to it.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Registers a socket (and points it at this loop). Call on the loop thread.
    void addSocket(AsyncTCPSocket* socket);
    // Unregisters a socket; safe for a socket that is not registered. Call on the loop thread.
    void removeSocket(AsyncTCPSocket* socket);

    // Waits for readiness at most timeoutSeconds (0 = no limit) or until wake(), dispatches
    // the events, then runs the tasks posted meanwhile. Exceptions from handlers and tasks
    // leave runOnce; sockets not yet handled are reported again by the next pass.
    void runOnce(int timeoutSeconds);

    // Ends the current or next wait at once. Safe from any thread.
    void wake();
    // Asks for the socket's onFlush before the loop next waits, once however often it is
    // asked: output queued during a pass leaves in one write per connection. Safe from any
    // thread (a request from another thread wakes the loop).
    void requestFlush(AsyncTCPSocket* socket);
    // Spreads the writes of the flushes over threadCount threads, the loop thread among them
    // (1, the default: the loop thread writes everything itself, socket by socket). outputLock
    // guards the sockets' output buffers against other threads; the loop holds it while the
    // flush threads write, so what a pass queued leaves in the order it was queued. Only the
    // loop thread closes, changes interest or destroys: a flush thread just sends and notes
    // what it saw (see AsyncTCPSocket::onFlushWrite). Call before the first pass.
    void setFlushThreads(unsigned threadCount, std::recursive_mutex* outputLock);

    // Runs on the loop thread, without any lock, once the loop has been quiet for kQuietMs
    // after a pass that handled something: the moment for work that only pays while the
    // server is idle. A loop that stays busy never runs it. Call before the first pass.
    void setIdleHook(std::function<void()> hook) { mIdleHook = std::move(hook); }
    static constexpr int kQuietMs = 50;

    // Hands a task to the loop thread: it runs after the next wait, in the order posted, without
    // any lock held. Safe from any thread. Tasks not run when the loop is destroyed are dropped.
    void post(std::function<void()> task);
    // True on the thread that runs runOnce (false before the first pass).
    bool isLoopThread() const noexcept {
        return mLoopThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    size_t socketCount() const noexcept { return mSocketCount; }

private:
    friend class AsyncTCPSocket;
    // Brings the poller in line with the socket's active and writePending flags. Called on the
    // loop thread, like every change to a socket; the poller must forget a handle before it is
    // closed.
    void updateInterest(AsyncTCPSocket* socket);
    void dispatch(AsyncTCPSocket* socket, bool readable, bool writable);
    void runPostedTasks();
    void flushPending();
    void flushSpread();
    // The next entry of the flush list (null where a socket left the loop); false, with the
    // list emptied, once every entry was taken. Requests made meanwhile are taken too.
    bool takeFlushRequest(AsyncTCPSocket*& socket);
    int wait(int timeoutMs);

    struct Ready {
        AsyncTCPSocket* socket; // null once handled or removed
        bool readable;
        bool writable;
    };

    int mPoller = -1;
    int mWakeHandle = -1;
    size_t mSocketCount = 0;
    std::mutex mInterestLock;         // serialises poller changes from several threads
    std::vector<epoll_event> mEvents; // filled by the wait
    std::vector<Ready> mReady;        // the ready set of the pass being dispatched
    std::mutex mPostedLock;
    std::vector<std::function<void()>> mPosted;
    std::mutex mFlushLock;                   // guards the flush list and the sockets' slots
    std::vector<AsyncTCPSocket*> mFlushList; // null where a socket left the loop
    size_t mFlushCursor = 0;
    std::unique_ptr<FlushPool> mFlushPool;            // null: every flush on the loop thread
    std::recursive_mutex* mOutputLock = nullptr;      // held while the pool writes
    std::vector<AsyncTCPSocket*> mSpread;             // sockets whose output the pool writes
    std::function<void()> mIdleHook;
    bool mBusySinceIdle = false; // a pass handled something since the idle hook last ran
    std::atomic<std::thread::id> mLoopThread{};
};
