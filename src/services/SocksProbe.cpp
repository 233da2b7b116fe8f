#include "services/SocksProbe.h"

#include "storage/Log.h"
#include "net/BThread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr in{address};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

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

// One probe: its address, the requests waiting for its result, and the thread that runs it.
class InspectSOCKSThread : public BThread {
public:
    enum class State { Probing, Delivering, Done };

    InspectSOCKSThread(SocksProbe& owner, uint32_t address) : mOwner(owner), mAddress(address) {}
    ~InspectSOCKSThread() override { join(); }

    void run() override {
        const auto ask = [this](std::string_view request) {
            return exchange(mAddress, mOwner.mPort, request, mOwner.mTimeout, mOwner.mStopEvent);
        };
        std::optional<SocksResult> result =
            readSocksAnswer(SocksRequest::First, ask(kSocksFirstRequest));
        if (!result) {
            result = readSocksAnswer(SocksRequest::Second, ask(kSocksSecondRequest));
        }
        mOwner.finish(*this, result.value_or(SocksResult::None));
    }

    SocksProbe& mOwner;
    const uint32_t mAddress; // network byte order
    // Guarded by the owner's mLock:
    State mState = State::Probing;
    std::vector<SocksProbe::ResultCallback> mWaiters;
};

SocksProbe::SocksProbe(uint16_t port, std::chrono::milliseconds timeout)
    : mPort(port), mTimeout(timeout), mStopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mStopEvent < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

SocksProbe::~SocksProbe() {
    stop();
    ::close(mStopEvent);
}

bool SocksProbe::probe(uint32_t address, ResultCallback callback) {
    std::vector<std::unique_ptr<InspectSOCKSThread>> finished;
    const char* refusal = nullptr;
    std::string reason;
    {
        std::lock_guard lock(mLock);
        finished = takeFinishedLocked();
        if (mStopping) {
            refusal = "the server is stopping";
        } else {
            for (const auto& running : mProbes) {
                if (running->mAddress == address &&
                    running->mState == InspectSOCKSThread::State::Probing) {
                    running->mWaiters.push_back(std::move(callback));
                    return true;
                }
            }
            // Listed before it starts: a thread must never be joined while it waits for mLock.
            mProbes.push_back(std::make_unique<InspectSOCKSThread>(*this, address));
            mProbes.back()->mWaiters.push_back(std::move(callback));
            try {
                mProbes.back()->start();
            } catch (const std::exception& e) {
                mProbes.pop_back();
                reason = e.what();
                refusal = reason.c_str();
            }
        }
    }
    // finished threads have left their last lock behind: joining them does not wait.
    finished.clear();
    if (refusal != nullptr) {
        logError("SocksProbe", __LINE__, "unable to start the SOCKS probe of %s: %s",
                 dotted(address).c_str(), refusal);
        return false;
    }
    return true;
}

void SocksProbe::stop() {
    std::lock_guard stopping(mStopLock);
    std::vector<std::unique_ptr<InspectSOCKSThread>> probes;
    {
        std::lock_guard lock(mLock);
        mStopping = true;
        probes.swap(mProbes);
    }
    const uint64_t one = 1;
    (void)::write(mStopEvent, &one, sizeof one);
    for (auto& probe : probes) {
        probe->join();
    }
}

void SocksProbe::finish(InspectSOCKSThread& probe, SocksResult result) {
    std::vector<ResultCallback> waiters;
    {
        std::lock_guard lock(mLock);
        probe.mState = InspectSOCKSThread::State::Delivering;
        if (!mStopping) {
            waiters.swap(probe.mWaiters);
        }
    }
    for (ResultCallback& waiter : waiters) {
        try {
            waiter(result);
        } catch (...) {
            // One receiver's failure does not keep the result from the others.
        }
    }
    std::lock_guard lock(mLock);
    probe.mState = InspectSOCKSThread::State::Done;
}

std::vector<std::unique_ptr<InspectSOCKSThread>> SocksProbe::takeFinishedLocked() {
    std::vector<std::unique_ptr<InspectSOCKSThread>> finished;
    for (auto it = mProbes.begin(); it != mProbes.end();) {
        if ((*it)->mState == InspectSOCKSThread::State::Done) {
            finished.push_back(std::move(*it));
            it = mProbes.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}
