#include "net/EventLoop.h"

#include "net/AsyncTCPSocket.h"
#include "net/FlushPool.h"
#include "net/SocketError.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
constexpr int kMaxEventsPerWait = 1024;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
} // namespace

EventLoop::EventLoop() : mEvents(kMaxEventsPerWait) {
    mPoller = ::epoll_create1(EPOLL_CLOEXEC);
    if (mPoller < 0)
        throwSocketError();
    mWakeHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mWakeHandle < 0) {
        int error = errno;
        ::close(mPoller);
        throw socket_error(error);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the wake-up handle is the one entry without a socket
    ::epoll_ctl(mPoller, EPOLL_CTL_ADD, mWakeHandle, &ev);
}

EventLoop::~EventLoop() {
    mFlushPool.reset();
    ::close(mWakeHandle);
    ::close(mPoller);
}

void EventLoop::addSocket(AsyncTCPSocket* socket) {
    if (socket->mLoop == this)
        return;
    if (socket->mLoop)
        socket->mLoop->removeSocket(socket);
    socket->mLoop = this;
    socket->mInterest = 0;
    ++mSocketCount;
    updateInterest(socket);
}

void EventLoop::removeSocket(AsyncTCPSocket* socket) {
    if (socket->mLoop != this)
        return;
    {
        std::scoped_lock lock(mInterestLock);
        if (socket->mInterest != 0 && socket->mHandle >= 0)
            ::epoll_ctl(mPoller, EPOLL_CTL_DEL, socket->mHandle, nullptr);
        socket->mInterest = 0;
    }
    if (socket->mReadyIndex >= 0) {
        mReady[static_cast<size_t>(socket->mReadyIndex)].socket = nullptr;
        socket->mReadyIndex = -1;
    }
    if (socket->mSpreadIndex >= 0) {
        mSpread[static_cast<size_t>(socket->mSpreadIndex)] = nullptr;
        socket->mSpreadIndex = -1;
    }
    {
        std::scoped_lock lock(mFlushLock);
        int32_t slot = socket->mFlushIndex.load(std::memory_order_relaxed);
        if (slot >= 0) {
            mFlushList[static_cast<size_t>(slot)] = nullptr;
            socket->mFlushIndex.store(-1, std::memory_order_relaxed);
        }
    }
    socket->mLoop = nullptr;
    --mSocketCount;
}

void EventLoop::updateInterest(AsyncTCPSocket* socket) {
    std::scoped_lock lock(mInterestLock);
    uint32_t want = 0;
    if (socket->mHandle >= 0) {
        if (socket->isActive())
            want |= EPOLLIN | EPOLLRDHUP;
        if (socket->isWritePending())
            want |= EPOLLOUT;
    }
    if (want == socket->mInterest)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = socket;
    // A socket without interest leaves the poller altogether: a registered handle would still
    // report hang-ups and errors, and nothing may be reported for a socket that asked for
    // nothing.
    int op = want == 0 ? EPOLL_CTL_DEL : socket->mInterest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(mPoller, op, socket->mHandle, &ev) != 0 && op == EPOLL_CTL_ADD &&
        errno == EEXIST)
        ::epoll_ctl(mPoller, EPOLL_CTL_MOD, socket->mHandle, &ev);
    socket->mInterest = want;
}

void EventLoop::wake() {
    uint64_t one = 1;
    ssize_t n = ::write(mWakeHandle, &one, sizeof one);
    (void)n; // a full counter already means "wake up"
}

void EventLoop::post(std::function<void()> task) {
    {
        std::scoped_lock lock(mPostedLock);
        mPosted.push_back(std::move(task));
    }
    wake();
}

void EventLoop::requestFlush(AsyncTCPSocket* socket) {
    // A fan-out asks once per line and connection; all but the first find the socket listed.
    if (socket->mFlushIndex.load(std::memory_order_relaxed) >= 0)
        return;
    {
        std::scoped_lock lock(mFlushLock);
        if (socket->mFlushIndex.load(std::memory_order_relaxed) >= 0)
            return;
        socket->mFlushIndex.store(static_cast<int32_t>(mFlushList.size()),
                                  std::memory_order_relaxed);
        mFlushList.push_back(socket);
    }
    if (!isLoopThread())
        wake();
}

void EventLoop::setFlushThreads(unsigned threadCount, std::recursive_mutex* outputLock) {
    mFlushPool.reset();
    mOutputLock = outputLock;
    if (threadCount > 1 && outputLock)
        mFlushPool = std::make_unique<FlushPool>(threadCount);
}

void EventLoop::flushPending() {
    if (mFlushPool) {
        flushSpread();
        return;
    }
    for (AsyncTCPSocket* socket; takeFlushRequest(socket);)
        if (socket)
            socket->onFlush();
}

bool EventLoop::takeFlushRequest(AsyncTCPSocket*& socket) {
    std::scoped_lock lock(mFlushLock);
    if (mFlushCursor >= mFlushList.size()) {
        mFlushList.clear();
        mFlushCursor = 0;
        return false;
    }
    socket = mFlushList[mFlushCursor++];
    if (socket)
        socket->mFlushIndex.store(-1, std::memory_order_relaxed);
    return true;
}

// The flush in three steps. On the loop thread, each socket does what only that thread may do
// (a cut-off, which may close it and queue notices for others) and says whether output waits;
// then the pool writes those sockets, each on one thread; then, on the loop thread again, each
// socket acts on what its write saw. The output lock is held throughout, so no other thread
// queues in between and nothing changes order.
void EventLoop::flushSpread() {
    std::unique_lock output(*mOutputLock);
    // Whatever way this ends, no socket may keep pointing into the spread set; one that a
    // handler's exception left unwritten asks again, for the next pass.
    struct SpreadReset {
        EventLoop& loop;
        ~SpreadReset() {
            for (AsyncTCPSocket* socket : loop.mSpread) {
                if (socket) {
                    socket->mSpreadIndex = -1;
                    loop.requestFlush(socket);
                }
            }
            loop.mSpread.clear();
        }
    } reset{*this};

    for (AsyncTCPSocket* socket; takeFlushRequest(socket);) {
        if (socket && socket->onFlushPrepare() && socket->mSpreadIndex < 0) {
            socket->mSpreadIndex = static_cast<int32_t>(mSpread.size());
            mSpread.push_back(socket);
        }
    }
    if (mSpread.empty())
        return;

    mFlushPool->run(
        mSpread.size(),
        [](void* context, size_t i) {
            AsyncTCPSocket* socket = (*static_cast<std::vector<AsyncTCPSocket*>*>(context))[i];
            if (socket)
                socket->onFlushWrite();
        },
        &mSpread);

    for (size_t i = 0; i < mSpread.size(); ++i) {
        AsyncTCPSocket* socket = mSpread[i];
        if (!socket)
            continue;
        socket->mSpreadIndex = -1;
        mSpread[i] = nullptr;
        socket->onFlushDone();
    }
}

void EventLoop::runOnce(int timeoutSeconds) {
    mLoopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Whatever was queued since the last pass (housekeeping, other threads) goes out first.
    flushPending();
    int n = wait(timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1);
    if (n < 0) {
        if (errno == EINTR)
            return;
        throwSocketError();
    }

    mReady.clear();
    if (n > 0)
        mBusySinceIdle = true;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        auto* socket = static_cast<AsyncTCPSocket*>(mEvents[i].data.ptr);
        if (!socket) {
            woken = true;
            continue;
        }
        uint32_t ev = mEvents[i].events;
        socket->mReadyIndex = static_cast<int32_t>(mReady.size());
        mReady.push_back({socket, (ev & kReadEvents) != 0, (ev & kWriteEvents) != 0});
    }
    if (woken) {
        uint64_t count;
        ssize_t r = ::read(mWakeHandle, &count, sizeof count);
        (void)r;
    }

    // Whatever way the walk ends, no socket may keep pointing into this pass's ready set.
    struct ReadySetReset {
        std::vector<Ready>& ready;
        ~ReadySetReset() {
            for (auto& entry : ready)
                if (entry.socket)
                    entry.socket->mReadyIndex = -1;
            ready.clear();
        }
    } reset{mReady};

    for (size_t i = 0; i < mReady.size(); ++i) {
        Ready entry = mReady[i];
        if (!entry.socket)
            continue;
        dispatch(entry.socket, entry.readable, entry.writable);
    }
    runPostedTasks();
    flushPending();
}

int EventLoop::wait(int timeoutMs) {
    int capacity = static_cast<int>(mEvents.size());
    if (!mIdleHook || !mBusySinceIdle)
        return ::epoll_wait(mPoller, mEvents.data(), capacity, timeoutMs);
    // The first kQuietMs of the wait tell whether the server has gone quiet; a busy loop
    // finds events before that and pays nothing.
    int first = timeoutMs >= 0 && timeoutMs < kQuietMs ? timeoutMs : kQuietMs;
    int n = ::epoll_wait(mPoller, mEvents.data(), capacity, first);
    if (n != 0)
        return n;
    mBusySinceIdle = false;
    mIdleHook();
    if (timeoutMs >= 0 && timeoutMs <= first)
        return 0;
    return ::epoll_wait(mPoller, mEvents.data(), capacity, timeoutMs < 0 ? -1 : timeoutMs - first);
}

void EventLoop::dispatch(AsyncTCPSocket* socket, bool readable, bool writable) {
    size_t slot = static_cast<size_t>(socket->mReadyIndex);
    if (readable) {
        mReady[slot].readable = false;
        if (socket->isActive()) {
            if (socket->isListening())
                socket->onAcceptReady();
            else if (socket->bytesAvailable() == 0)
                socket->close(); // readable with nothing to read: the peer has gone
            else if (socket->tlsHandshaking())
                socket->continueTlsHandshake();
            else
                socket->onReadable();
        }
        if (mReady[slot].socket != socket)
            return; // the handler took the socket out of the loop
    }
    if (writable) {
        mReady[slot].writable = false;
        if (socket->isWritePending()) {
            socket->mWritePending.store(false, std::memory_order_relaxed);
            if (socket->isConnected() && socket->tlsHandshaking()) {
                socket->continueTlsHandshake();
            } else if (socket->isConnected()) {
                // With flush threads, a connection that can take more is written with the
                // others at the end of the pass, not alone on this thread.
                if (mFlushPool && socket->flushesWhenWritable())
                    requestFlush(socket);
                else
                    socket->onWritable();
            } else if (socket->pendingError() == 0) {
                socket->mConnected = true;
                socket->mActive.store(true, std::memory_order_relaxed);
                socket->syncInterest();
                socket->onConnected();
            } else {
                socket->syncInterest();
                socket->onClosed();
            }
            if (mReady[slot].socket != socket)
                return;
            socket->syncInterest();
        }
    }
    mReady[slot].socket = nullptr;
    socket->mReadyIndex = -1;
}

void EventLoop::runPostedTasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::scoped_lock lock(mPostedLock);
        tasks.swap(mPosted);
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        try {
            tasks[i]();
        } catch (...) {
            // Tasks not run yet go back to the front of the queue for the next pass.
            std::scoped_lock lock(mPostedLock);
            mPosted.insert(mPosted.begin(), std::make_move_iterator(tasks.begin() + i + 1),
                           std::make_move_iterator(tasks.end()));
            if (!mPosted.empty())
                wake();
            throw;
        }
    }
}
