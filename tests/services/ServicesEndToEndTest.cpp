// The tracker registration and the proxy probe as the running server drives them: trackers and
// fake proxies listen on 127.0.0.x, and the service settings point the server at their ports.
#include "accounts/AccessBits.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "services/TrackerDatagram.h"
#include "support/FakeSocksProxy.h"
#include "support/OnePort.h"
#include "support/ServerFixture.h"
#include "support/UdpReceiver.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Act = FakeSocksProxy::Act;

// Service settings for the servers a test starts; the defaults come back at its end.
class ServiceSettingsScope {
public:
    explicit ServiceSettingsScope(const HLServer::ServiceSettings& settings) {
        HLServer::setServiceSettingsForTesting(settings);
    }
    ~ServiceSettingsScope() { HLServer::setServiceSettingsForTesting({}); }
    ServiceSettingsScope(const ServiceSettingsScope&) = delete;
    ServiceSettingsScope& operator=(const ServiceSettingsScope&) = delete;
};

// How long fn takes.
Clock::duration timed(const std::function<void()>& fn) {
    const auto begin = Clock::now();
    fn();
    return Clock::now() - begin;
}

// --- tracker registration ---------------------------------------------------------------------

// The registration datagram written out by hand.
std::string datagram(uint16_t port, uint16_t users, const std::string& name,
                     const std::string& description, const std::string& pass) {
    using wirebytes::u16, wirebytes::u32;
    auto text = [](const std::string& s) {
        return std::string(1, static_cast<char>(s.size())) + s;
    };
    return u16(1) + u16(port) + u16(users) + u16(0) + u32(kTrackerServerId) + text(name) +
           text(description) + text(pass);
}

TEST(TrackerEndToEnd, StartReachesEveryResolvableTrackerAndAStopDuringTheWaitIsPrompt) {
    auto trackers = receiversOnOnePort({"127.0.0.61", "127.0.0.1"});
    HLServer::ServiceSettings settings;
    settings.trackerPort = trackers[0]->port(); // the period stays five minutes
    ServiceSettingsScope scope(settings);
    ServerFixture f;
    f.start([](ServerConfig& c) {
        c.name = "Varnel";
        c.description = "on loopback";
        c.trackers = {{"127.0.0.61", "secret"}, {"nowhere.invalid", "lost"}, {"localhost", ""}};
    });

    EXPECT_EQ(trackers[0]->receive(), datagram(f.port(), 0, "Varnel", "on loopback", "secret"));
    EXPECT_EQ(trackers[1]->receive(), datagram(f.port(), 0, "Varnel", "on loopback", ""));
    EXPECT_LT(timed([&] { f.stop(); }), 1s);
}

TEST(TrackerEndToEnd, ConfigurationChangesAndConnectionsShowOnTheNextCycle) {
    auto trackers = receiversOnOnePort({"127.0.0.62", "127.0.0.63"});
    UdpReceiver& before = *trackers[0];
    UdpReceiver& after = *trackers[1];
    HLServer::ServiceSettings settings;
    settings.trackerPort = before.port();
    settings.trackerPeriod = 150ms;
    ServiceSettingsScope scope(settings);
    ServerFixture f;
    f.start([](ServerConfig& c) {
        c.name = "first";
        c.description = "d";
        c.trackers = {{"127.0.0.62", "old"}};
    });
    ASSERT_EQ(before.receive(), datagram(f.port(), 0, "first", "d", "old"));

    // Connected sessions count, logged in or not.
    TestClient one = f.connect();
    TestClient two = f.connect();
    f.onServer([](HLServer& s) {
        s.config().name = "second";
        s.config().description = "changed";
        s.config().trackers = {{"127.0.0.63", "new"}};
    });
    EXPECT_EQ(after.receive(), datagram(f.port(), 2, "second", "changed", "new"));
    while (before.receive(0ms)) {
    }
    EXPECT_EQ(before.receive(400ms), std::nullopt) << "a removed tracker still gets datagrams";
}

// --- the proxy probe --------------------------------------------------------------------------

const std::string kFirstRequest(kSocksFirstRequest);
const std::string kSocks5Answer("\x05\x00", 2);
const std::string kSocks4Granted("\x00\x5A\x00\x00\x00\x00\x00\x00", 8);

struct ProxyAt {
    const char* address;
    std::vector<FakeSocksProxy::Step> script;
};

// Fake proxies on one port (the probe port), and a server whose probes go to it.
class SocksEndToEnd : public testing::Test {
protected:
    void start(const std::vector<ProxyAt>& proxies, uint8_t level,
               std::chrono::milliseconds timeout = 2s) {
        mProxies = onOnePort<FakeSocksProxy>(proxies.size(), [&](size_t i, uint16_t port) {
            return std::make_unique<FakeSocksProxy>(proxies[i].address, proxies[i].script, true,
                                                    port);
        });
        HLServer::ServiceSettings settings;
        settings.socksPort = mProxies.front()->port();
        settings.socksTimeout = timeout;
        ServiceSettingsScope scope(settings); // read when the server is made
        f.start([level](ServerConfig& c) {
            c.socksDetect = level;
            c.maxClientPerAddr = 100;
        });
        f.createAccount("plain", {ReadChat, SendChat}, "pw");
    }

    FakeSocksProxy& proxy(size_t index) { return *mProxies.at(index); }

    // A client from this address that has logged in with the account and read its access.
    // Without a login the client logs in as a guest, as most clients do.
    TestClient loggedIn(const char* from, const std::optional<std::string>& login,
                        const std::string& password, uint16_t* id = nullptr) {
        TestClient c = f.connect(from);
        if (id)
            *id = f.lastUserId();
        const std::string name = login.value_or("nameless") + " user";
        EXPECT_TRUE(c.send(TestClient::loginRequest(name, login, password)));
        EXPECT_TRUE(c.waitFor(TranUserAccess)) << name << " from " << from;
        return c;
    }

    std::vector<BanEntry> bans() {
        std::vector<BanEntry> copy;
        f.onServer([&](HLServer& s) { copy = s.dataBase().bans(); });
        return copy;
    }

    // The proxies outlive the server: a probe never finds its target gone.
    std::vector<std::unique_ptr<FakeSocksProxy>> mProxies;
    ServerFixture f;
};

TEST_F(SocksEndToEnd, LevelTwoBansEveryConnectionFromAProxyAddress) {
    struct Case {
        const char* what;
        const char* address;
        std::string answer;
        const char* reason;
    } cases[] = {
        {"socks 5", "127.0.0.64", kSocks5Answer, "using a SOCKSv5 proxy"},
        {"socks 4 answering the first request", "127.0.0.65", kSocks4Granted,
         "using a SOCKSv4 proxy"},
    };
    std::vector<ProxyAt> proxies;
    for (const Case& c : cases)
        proxies.push_back({c.address, {{Act::Answer, c.answer}}});
    start(proxies, 2);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        TestClient bystander = f.connect(c.address); // never logs in
        TestClient guest = f.connect(c.address);
        ASSERT_TRUE(guest.send(TestClient::loginRequest("guest user", std::string("guest"))));
        EXPECT_TRUE(guest.waitClosed());
        EXPECT_TRUE(bystander.waitClosed());
        EXPECT_EQ(proxy(i).requests(1), std::vector<std::string>{kFirstRequest});

        bool banned = false;
        for (const BanEntry& ban : bans())
            banned |= ban.address == c.address && ban.reason == c.reason && ban.expiry == 0;
        EXPECT_TRUE(banned);
        const std::string log = f.log("varnel.log");
        EXPECT_NE(log.find(std::string("\t") + c.address + "\tguest\t"), std::string::npos);
        EXPECT_NE(log.find(std::string("\t") + c.reason + "\r\n"), std::string::npos);
        TestClient later;
        ASSERT_TRUE(later.connect(f.port(), c.address));
        EXPECT_FALSE(later.handshake()) << "a banned address is let in again";
    }
}

TEST_F(SocksEndToEnd, LevelOneTellsOnlyListedAdministratorsAndBansNobody) {
    start({{"127.0.0.66", {{Act::Answer, kSocks5Answer}}}}, 1);
    TestClient admin = loggedIn("127.0.0.1", "admin", "qorvu");
    TestClient plain = loggedIn("127.0.0.1", "plain", "pw");
    uint16_t guestId = 0;
    TestClient guest = loggedIn("127.0.0.66", "guest", "", &guestId);
    std::string name;
    f.onServer([&](HLServer& s) { name = s.findUser(guestId)->displayName(); });

    auto notice = admin.waitFor(TranChatMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(FieldData), wrapNotice(name + MessageTable::text(209)));

    // A chat line after the notice is the first line the others read.
    HLPacket line(TranChatSend);
    line.addTextField(FieldData, "after the probe");
    ASSERT_TRUE(admin.send(line));
    for (TestClient* other : {&plain, &guest}) {
        auto first = other->waitFor(TranChatMessage);
        ASSERT_TRUE(first);
        EXPECT_NE(first->text(FieldData)->find("after the probe"), std::string::npos)
            << *first->text(FieldData);
    }
    EXPECT_TRUE(bans().empty());
    ASSERT_TRUE(guest.send(HLPacket(TranKeepAlive, 5)));
    EXPECT_TRUE(guest.waitFor(0)) << "the guest was cut off";
}

TEST_F(SocksEndToEnd, OnlyGuestsAreProbedAndOnlyWhileTheLevelIsOn) {
    struct Case {
        const char* what;
        const char* address;
        uint8_t level;
        std::optional<std::string> login;
        const char* password;
        bool probed;
    } cases[] = {
        {"level 0 probes no guest", "127.0.0.67", 0, "guest", "", false},
        {"an account is never probed", "127.0.0.68", 1, "plain", "pw", false},
        {"a guest at level 1 is", "127.0.0.69", 1, "guest", "", true},
        {"so is a guest that sends no login", "127.0.0.71", 1, std::nullopt, "", true},
    };
    std::vector<ProxyAt> proxies;
    for (const Case& c : cases)
        proxies.push_back({c.address, {{Act::Answer, "no proxy"}}});
    start(proxies, 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        f.onServer([&](HLServer& s) { s.config().socksDetect = c.level; });
        TestClient user = loggedIn(c.address, c.login, c.password);
        // A probe on loopback connects within moments of the login.
        EXPECT_EQ(proxy(i).requests(1, c.probed ? 3000ms : 300ms).size(), c.probed ? 1u : 0u);
    }
}

TEST_F(SocksEndToEnd, StopDuringAProbeIsPrompt) {
    start({{"127.0.0.70", {{Act::Silent, ""}}}}, 2, 60s);
    TestClient guest = loggedIn("127.0.0.70", "guest", "");
    ASSERT_EQ(proxy(0).requests(1).size(), 1u);
    EXPECT_LT(timed([&] { f.stop(); }), 1s);
}

// Threads of this process (the server's among them).
size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST_F(SocksEndToEnd, AGuestFloodFromManyAddressesNeverRunsMoreProbesThanTheCap) {
    const size_t cap = SocksProbeLimits{}.probesAtOnce;
    const size_t guests = 2 * cap + cap / 2;
    std::vector<std::string> addresses;
    std::vector<ProxyAt> proxies;
    for (size_t i = 0; i < guests; ++i)
        addresses.push_back("127.0.61." + std::to_string(i + 1));
    for (const std::string& address : addresses)
        proxies.push_back({address.c_str(), {{Act::Held, "no proxy"}}});
    start(proxies, 1, 30s); // no probe gives up while the test holds it
    const size_t threadsBefore = threadCount();

    std::vector<TestClient> clients;
    for (const std::string& address : addresses)
        clients.push_back(loggedIn(address.c_str(), "guest", ""));
    auto probed = [&] {
        size_t count = 0;
        for (size_t i = 0; i < guests; ++i)
            count += proxy(i).requests(0, 0ms).empty() ? 0 : 1;
        return count;
    };
    // Each round: the next cap probes reach their proxies, and no more until they are answered.
    std::vector<bool> released(guests, false);
    for (size_t done = 0; done < guests;) {
        const size_t expected = std::min(done + cap, guests);
        const auto deadline = Clock::now() + 3s;
        while (probed() < expected && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(probed(), expected) << "after " << done << " answered probes";
        // Two more for whatever else a server may start meanwhile; a thread per guest would be
        // far more.
        EXPECT_LE(threadCount(), threadsBefore + cap + 2) << "a thread per guest address";
        // Taken before any is answered: the next probes start as soon as the first is.
        std::vector<size_t> running;
        for (size_t i = 0; i < guests; ++i)
            if (!released[i] && !proxy(i).requests(0, 0ms).empty())
                running.push_back(i);
        for (size_t i : running) {
            proxy(i).release();
            released[i] = true;
        }
        done = expected;
    }
    EXPECT_EQ(f.log("error.log").find("SOCKS probes skipped"), std::string::npos);
}

} // namespace
