#include "services/SocksProbe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// --- what an answer means -------------------------------------------------------------------

struct AnswerCase {
    SocksRequest request;
    std::string answer;
    std::optional<SocksResult> verdict; // none: try the second request
};

TEST(ReadSocksAnswer, Table) {
    using enum SocksResult;
    const SocksRequest first = SocksRequest::First, second = SocksRequest::Second;
    const std::vector<AnswerCase> cases = {
        {first, "", std::nullopt},
        {first, std::string("\x05\x00", 2), Version5},
        {first, "\x05\xFF", Version5}, // a SOCKS 5 proxy that wants authentication
        {first, std::string("\x00\x5A", 2), Version4},
        {first, std::string(1, '\0'), Version4},
        {first, "\x04\x5A", None},
        {first, "HTTP/1.1 400 Bad Request\r\n", None},
        {second, "", None},
        {second, std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8), Version4},
        {second, std::string("\x00\x5B", 2), Version4},
        {second, std::string("\x05\x00", 2), None},
        {second, "\x5A", None},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.request == first ? "first " : "second ")
                                        << testing::PrintToString(c.answer));
        EXPECT_EQ(readSocksAnswer(c.request, c.answer), c.verdict);
    }
}

// --- a fake proxy on a loopback address -------------------------------------------------------

// What the fake does on each connection it accepts, in order (past the script: close).
enum class Act {
    Answer, // reads the request, sends the answer, closes
    Close,  // reads the request, closes without a byte
    Silent, // reads the request, keeps the connection open and says nothing
    Held,   // reads the request, answers once the test calls release()
};

struct Step {
    Act act;
    std::string answer;
};

class FakeProxy {
public:
    // listening false: the port is taken but refuses connections.
    FakeProxy(const char* address, std::vector<Step> script, bool listening = true)
        : mScript(std::move(script)), mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          mStop(::eventfd(0, EFD_CLOEXEC)), mRelease(::eventfd(0, EFD_CLOEXEC)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &at.sin_addr);
        if (::bind(mFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("bind");
        socklen_t length = sizeof at;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&at), &length);
        mAddress = at.sin_addr.s_addr;
        mPort = ntohs(at.sin_port);
        if (listening) {
            ::listen(mFd, 4);
            mThread = std::thread([this] { serve(); });
        }
    }

    ~FakeProxy() {
        signal(mStop);
        if (mThread.joinable())
            mThread.join();
        for (int fd : {mFd, mStop, mRelease})
            ::close(fd);
    }

    uint32_t address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    void release() { signal(mRelease); }

    // The bytes each accepted connection carried, once at least count connections came.
    std::vector<std::string> requests(size_t count = 0) {
        std::unique_lock lock(mLock);
        mChanged.wait_for(lock, 3s, [&] { return mRequests.size() >= count; });
        return mRequests;
    }

private:
    static void signal(int fd) {
        const uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    }

    // Waits for fd to be readable; false when the fake stops first.
    bool readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {mStop, POLLIN, 0}};
        return ::poll(p, 2, 5000) > 0 && p[1].revents == 0 && p[0].revents != 0;
    }

    void serve() {
        std::vector<int> open;
        for (size_t index = 0; readable(mFd); ++index) {
            const int connection = ::accept(mFd, nullptr, nullptr);
            if (connection < 0)
                break;
            open.push_back(connection);
            std::string request;
            char bytes[64];
            ssize_t got;
            while (request.size() < 9 && readable(connection) &&
                   (got = ::recv(connection, bytes, sizeof bytes, 0)) > 0)
                request.append(bytes, static_cast<size_t>(got));
            {
                std::lock_guard lock(mLock);
                mRequests.push_back(request);
            }
            mChanged.notify_all();

            const Step step = index < mScript.size() ? mScript[index] : Step{Act::Close, ""};
            if (step.act == Act::Silent)
                continue;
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

    std::vector<Step> mScript;
    int mFd;
    int mStop;    // eventfd: the fake ends
    int mRelease; // eventfd: a held answer goes out
    uint32_t mAddress = 0;
    uint16_t mPort = 0;
    std::thread mThread;

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mRequests;
};

// Results as a probe's callbacks deliver them.
class Results {
public:
    SocksProbe::ResultCallback callback() {
        return [this](SocksResult result) {
            std::lock_guard lock(mLock);
            mResults.push_back(result);
            mChanged.notify_all();
        };
    }

    std::vector<SocksResult> waitFor(size_t count) {
        std::unique_lock lock(mLock);
        mChanged.wait_for(lock, 5s, [&] { return mResults.size() >= count; });
        return mResults;
    }

    std::vector<SocksResult> now() {
        std::lock_guard lock(mLock);
        return mResults;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<SocksResult> mResults;
};

const std::string kFirst(kSocksFirstRequest);
const std::string kSecond(kSocksSecondRequest);

struct ProxyCase {
    const char* what;
    const char* address;
    bool listening;
    std::vector<Step> script;
    SocksResult result;
    std::vector<std::string> requests; // what each connection carried
};

void PrintTo(const ProxyCase& c, std::ostream* out) {
    *out << c.what;
}

class SocksProbeProxies : public testing::TestWithParam<ProxyCase> {};

TEST_P(SocksProbeProxies, ResultAndRequestsSent) {
    const ProxyCase& c = GetParam();
    FakeProxy proxy(c.address, c.script, c.listening);
    Results results;
    SocksProbe probe(proxy.port(), 200ms);

    ASSERT_TRUE(probe.probe(proxy.address(), results.callback()));
    EXPECT_EQ(results.waitFor(1), std::vector<SocksResult>{c.result});
    EXPECT_EQ(proxy.requests(c.requests.size()), c.requests);
}

const std::string kGranted("\x00\x5A\x00\x00\x00\x00\x00\x00", 8);

INSTANTIATE_TEST_SUITE_P(
    Cases, SocksProbeProxies,
    testing::Values(ProxyCase{"socks5",
                              "127.0.0.41",
                              true,
                              {{Act::Answer, std::string("\x05\x00", 2)}},
                              SocksResult::Version5,
                              {kFirst}},
                    ProxyCase{"socks4AnswersTheFirstRequest",
                              "127.0.0.42",
                              true,
                              {{Act::Answer, kGranted}},
                              SocksResult::Version4,
                              {kFirst}},
                    ProxyCase{"socks4AnswersOnlyTheSecondRequest",
                              "127.0.0.43",
                              true,
                              {{Act::Close, ""}, {Act::Answer, kGranted}},
                              SocksResult::Version4,
                              {kFirst, kSecond}},
                    ProxyCase{"otherBytesEndTheProbe",
                              "127.0.0.44",
                              true,
                              {{Act::Answer, "HTTP/1.1 400 Bad Request\r\n\r\n"}},
                              SocksResult::None,
                              {kFirst}},
                    ProxyCase{"secondAnswerNotZero",
                              "127.0.0.45",
                              true,
                              {{Act::Close, ""}, {Act::Answer, std::string("\x05\x00", 2)}},
                              SocksResult::None,
                              {kFirst, kSecond}},
                    ProxyCase{"nothingListening", "127.0.0.46", false, {}, SocksResult::None, {}},
                    ProxyCase{"acceptAndClose",
                              "127.0.0.47",
                              true,
                              {{Act::Close, ""}, {Act::Close, ""}},
                              SocksResult::None,
                              {kFirst, kSecond}},
                    ProxyCase{"silentUntilTheTimeOut",
                              "127.0.0.48",
                              true,
                              {{Act::Silent, ""}, {Act::Silent, ""}},
                              SocksResult::None,
                              {kFirst, kSecond}}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.what; });

TEST(SocksProbe, WaitersForOneAddressShareOneProbeAndALaterRequestProbesAgain) {
    FakeProxy proxy("127.0.0.51", {{Act::Held, std::string("\x05\x00", 2)},
                                   {Act::Answer, std::string("\x05\x00", 2)}});
    Results results;
    SocksProbe probe(proxy.port(), 2s);

    ASSERT_TRUE(probe.probe(proxy.address(), results.callback()));
    ASSERT_EQ(proxy.requests(1).size(), 1u);
    ASSERT_TRUE(probe.probe(proxy.address(), results.callback()));
    proxy.release();
    EXPECT_EQ(results.waitFor(2), std::vector<SocksResult>(2, SocksResult::Version5));

    ASSERT_TRUE(probe.probe(proxy.address(), results.callback()));
    EXPECT_EQ(results.waitFor(3).size(), 3u);
    EXPECT_EQ(proxy.requests(2), (std::vector<std::string>{kFirst, kFirst}));
}

TEST(SocksProbe, StopDuringAProbeIsPromptAndDeliversNothing) {
    FakeProxy proxy("127.0.0.52", {{Act::Silent, ""}});
    Results results;
    SocksProbe probe(proxy.port(), SocksProbe::kTimeout);
    ASSERT_TRUE(probe.probe(proxy.address(), results.callback()));
    ASSERT_EQ(proxy.requests(1).size(), 1u);

    const auto begin = std::chrono::steady_clock::now();
    probe.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_TRUE(results.now().empty());
    EXPECT_FALSE(probe.probe(proxy.address(), results.callback())) << "a probe after stop";
}

} // namespace
