#include "services/SocksProbe.h"

#include "storage/Log.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (mFd >= 0) {
            ::close(mFd);
        }
    }
    int get() const { return mFd; }

private:
    int mFd;
};

// Waits until fd has one of events (or an error) within timeout; false on time-out, on a
// failing poll and once stopEvent is readable.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout, int stopEvent) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{fd, events, 0}, {stopEvent, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || fds[1].revents != 0) {
            return false;
        }
        return fds[0].revents != 0;
    }
}

// One exchange: connect to address:port, send request, read once. The answer, or empty text
// when the socket cannot be made, the connect or the send fails, or the read yields nothing.
std::string exchange(uint32_t address, uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout, int stopEvent) {
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return {};
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, timeout, stopEvent)) {
            return {};
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return {};
        }
    }
    // Nine bytes always fit a fresh connection's send buffer.
    if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return {};
    }
    if (!waitFor(socket.get(), POLLIN, timeout, stopEvent)) {
        return {};
    }
    char answer[kSocksAnswerLimit];
    const ssize_t got = ::recv(socket.get(), answer, sizeof answer, 0);
    if (got <= 0) {
        return {};
    }
    return std::string(answer, static_cast<size_t>(got));
}

} // namespace

SocksProbe::SocksProbe(uint16_t port, std::chrono::milliseconds timeout, Limits limits)
    : mPort(port), mTimeout(timeout), mLimits(limits),
      mStopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mPool(limits.probesAtOnce, limits.probesWaiting) {
    if (mStopEvent < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

SocksProbe::~SocksProbe() {
    stop();
    ::close(mStopEvent);
}

bool SocksProbe::probe(uint32_t address, ResultCallback callback) {
    std::unique_lock lock(mLock);
    if (mStopping) {
        return false;
    }
    auto [waiting, isNew] = mWaiters.try_emplace(address);
    waiting->second.push_back(std::move(callback));
    if (!isNew) {
        return true;
    }
    if (mPool.submit([this, address] { run(address); })) {
        return true;
    }
    mWaiters.erase(waiting);
    // One line per burst: a flood of guests must not become a flood of log lines.
    if (mSkipping) {
        return false;
    }
    mSkipping = true;
    const size_t pending = mWaiters.size();
    lock.unlock();
    logError("SocksProbe", __LINE__,
             "SOCKS probes skipped: %zu addresses are being probed or wait for it; guests that "
             "log in meanwhile are not probed",
             pending);
    return false;
}

void SocksProbe::run(uint32_t address) {
    const auto ask = [this, address](std::string_view request) {
        return exchange(address, mPort, request, mTimeout, mStopEvent);
    };
    SocksResult verdict = SocksResult::None;
    try {
        std::optional<SocksResult> result =
            readSocksAnswer(SocksRequest::First, ask(kSocksFirstRequest));
        if (!result) {
            result = readSocksAnswer(SocksRequest::Second, ask(kSocksSecondRequest));
        }
        verdict = result.value_or(SocksResult::None);
    } catch (const std::exception&) {
        // Out of memory mid-probe: no verdict, but the waiters still hear of the end.
    }
    std::vector<ResultCallback> waiters;
    {
        std::lock_guard lock(mLock);
        auto found = mWaiters.find(address);
        if (found != mWaiters.end()) {
            waiters.swap(found->second);
            mWaiters.erase(found);
        }
        if (mWaiters.empty()) {
            mSkipping = false; // the burst is over: a later skip is logged again
        }
        if (mStopping) {
            return;
        }
    }
    for (ResultCallback& waiter : waiters) {
        try {
            waiter(verdict);
        } catch (...) {
            // One receiver's failure does not keep the result from the others.
        }
    }
}

void SocksProbe::stop() {
    std::lock_guard stopping(mStopLock);
    {
        std::lock_guard lock(mLock);
        mStopping = true;
    }
    const uint64_t one = 1;
    (void)::write(mStopEvent, &one, sizeof one);
    // Waiting probes are dropped, running ones see the stop event and end within moments.
    mPool.stop();
    std::lock_guard lock(mLock);
    mWaiters.clear();
}
