/*
 * Accepts connections one after another on a thread of its own, records what each one sent and
 * acts on it by the script. Every wait of that thread polls a stop eventfd too, so the destructor
 * can end it at any point. The recorded requests are shared with the test under mLock.
 */
#include "FakeSocksProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// The longest wait for a connection or a release: a bound for a test gone wrong, long enough for
// a loaded machine (the fake's end never waits for it).
constexpr int kWaitMs = 30000;

} // namespace

FakeSocksProxy::FakeSocksProxy(const char* address, std::vector<Step> script, bool listening,
                               uint16_t port)
    : mScript(std::move(script)), mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      mStop(::eventfd(0, EFD_CLOEXEC)), mRelease(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        // A constructor that throws gets no destructor call, so the descriptors are closed here.
        for (int fd : {mFd, mStop, mRelease})
            ::close(fd);
        throw std::runtime_error("bind");
    }
    // With port 0 the kernel chose the port in bind; this reads back which one.
    socklen_t length = sizeof at;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&at), &length);
    mAddress = at.sin_addr.s_addr;
    mPort = ntohs(at.sin_port);
    if (listening) {
        ::listen(mFd, 4);
        mThread = std::thread([this] { serve(); });
    }
}

FakeSocksProxy::~FakeSocksProxy() {
    // Signal, join, close, in this order: the thread uses the descriptors until it has ended.
    signal(mStop);
    if (mThread.joinable())
        mThread.join();
    for (int fd : {mFd, mStop, mRelease})
        ::close(fd);
}

void FakeSocksProxy::release() {
    signal(mRelease);
}

std::vector<std::string> FakeSocksProxy::requests(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mLock);
    mChanged.wait_for(lock, wait, [&] { return mRequests.size() >= count; });
    return mRequests;
}

void FakeSocksProxy::signal(int fd) {
    const uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
}

bool FakeSocksProxy::readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {mStop, POLLIN, 0}};
    // Stop wins when both are ready. mStop is never read, so once signalled it makes each later
    // wait return false too.
    return ::poll(p, 2, kWaitMs) > 0 && p[1].revents == 0 && p[0].revents != 0;
}

void FakeSocksProxy::serve() {
    std::vector<int> open;
    for (size_t index = 0; readable(mFd); ++index) {
        const int connection = ::accept(mFd, nullptr, nullptr);
        if (connection < 0)
            break;
        open.push_back(connection);
        std::string request;
        char bytes[64];
        ssize_t got;
        // One recv may bring only part of a request, so reading goes on up to nine bytes; a peer
        // that closes early is recorded with what it sent.
        while (request.size() < 9 && readable(connection) &&
               (got = ::recv(connection, bytes, sizeof bytes, 0)) > 0)
            request.append(bytes, static_cast<size_t>(got));
        {
            std::lock_guard lock(mLock);
            mRequests.push_back(request);
        }
        mChanged.notify_all();

        const Step step = index < mScript.size() ? mScript[index] : Step{Act::Close, ""};
        // The connection stays in open and is closed after the loop.
        if (step.act == Act::Silent)
            continue;
        // mRelease is not read either: one release() lets all later Held steps through.
        if (step.act == Act::Held && !readable(mRelease))
            break;
        if (step.act == Act::Answer || step.act == Act::Held)
            (void)::send(connection, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
        ::close(connection);
        open.pop_back();
    }
    for (int fd : open)
        ::close(fd);
}
