#include "services/SocksProbe.h"

#include "storage/Log.h"
#include "support/FakeSocksProxy.h"
#include "support/OnePort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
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

using FakeProxy = FakeSocksProxy;
using Act = FakeSocksProxy::Act;
using Step = FakeSocksProxy::Step;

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

// Error-log lines as the server log shows them, while it lives.
class ErrorLines {
public:
    ErrorLines() {
        setLogViewSink([this](std::string_view line) {
            std::lock_guard lock(mLock);
            if (line.starts_with("ERROR\t"))
                mLines.emplace_back(line);
        });
    }
    ~ErrorLines() { setLogViewSink(nullptr); }
    size_t count(std::string_view text) {
        std::lock_guard lock(mLock);
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](auto& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    std::mutex mLock;
    std::vector<std::string> mLines;
};

TEST(SocksProbe, RunsAtMostItsCapSkipsPastTheQueueAndLogsEachBurstOnce) {
    const std::string held("\x05\x00", 2);
    auto proxies = onOnePort<FakeProxy>(7, [&](size_t i, uint16_t port) {
        const std::string address = "127.0.60." + std::to_string(i + 1);
        return std::make_unique<FakeProxy>(address.c_str(), std::vector<Step>{{Act::Held, held}},
                                           true, port);
    });
    auto probed = [&](size_t i) { return proxies[i]->requests(0, 0ms).size(); };
    ErrorLines errors;
    Results results;
    SocksProbe probe(proxies[0]->port(), 30s, {1, 1}); // nothing gives up while held

    // One runs, one waits, two are skipped: one line for them.
    EXPECT_TRUE(probe.probe(proxies[0]->address(), results.callback()));
    ASSERT_EQ(proxies[0]->requests(1).size(), 1u);
    EXPECT_TRUE(probe.probe(proxies[1]->address(), results.callback()));
    EXPECT_FALSE(probe.probe(proxies[2]->address(), results.callback()));
    EXPECT_FALSE(probe.probe(proxies[3]->address(), results.callback()));
    EXPECT_EQ(proxies[1]->requests(1, 200ms).size(), 0u) << "two probes ran at once";
    EXPECT_EQ(errors.count("SOCKS probes skipped"), 1u);

    proxies[0]->release();
    ASSERT_EQ(proxies[1]->requests(1).size(), 1u);
    proxies[1]->release();
    EXPECT_EQ(results.waitFor(2), std::vector<SocksResult>(2, SocksResult::Version5));
    EXPECT_EQ(probed(2) + probed(3), 0u);

    // The probes drained: the next burst is logged again.
    EXPECT_TRUE(probe.probe(proxies[4]->address(), results.callback()));
    ASSERT_EQ(proxies[4]->requests(1).size(), 1u);
    EXPECT_TRUE(probe.probe(proxies[5]->address(), results.callback()));
    EXPECT_FALSE(probe.probe(proxies[6]->address(), results.callback()));
    EXPECT_EQ(errors.count("SOCKS probes skipped"), 2u);
    probe.stop();
}

} // namespace
