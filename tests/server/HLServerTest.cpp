#include "net/AsyncDNS.h"
#include "net/SocketError.h"
#include "protocol/HLProtocol.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <new>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// A connection the server turned away is closed before any handshake reply.
bool refused(TestClient& c) {
    c.sendRaw(TestClient::handshakeBytes());
    return c.waitClosed(2000);
}

TEST(HLServer, ConnectionsPerAddressAreLimited) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.maxClientPerAddr = 3; });
    std::vector<TestClient> three;
    for (int i = 0; i < 3; ++i)
        three.push_back(f.connect("127.0.0.2"));
    TestClient fourth;
    ASSERT_TRUE(fourth.connect(f.port(), "127.0.0.2"));
    EXPECT_TRUE(refused(fourth));
    // Another address is not affected.
    EXPECT_NO_THROW(f.connect("127.0.0.3"));
    // Once one of the three is gone and swept, the address may connect again.
    three[0].close();
    std::this_thread::sleep_for(200ms);
    EXPECT_NO_THROW(f.connect("127.0.0.2"));
}

TEST(HLServer, BannedAddressIsRefusedUntilTheBanEnds) {
    ServerFixture f;
    f.start();
    f.onServer([](HLServer& s) { s.dataBase().addBan("127.0.0.5", "", 2, std::time(nullptr)); });
    TestClient banned;
    ASSERT_TRUE(banned.connect(f.port(), "127.0.0.5"));
    EXPECT_TRUE(refused(banned));
    EXPECT_NO_THROW(f.connect("127.0.0.6"));
    std::this_thread::sleep_for(3s);
    EXPECT_NO_THROW(f.connect("127.0.0.5"));
}

TEST(HLServer, UserIdsSkipThoseInUse) {
    ServerFixture f;
    f.start();
    std::vector<TestClient> clients;
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(f.connect());
        ids.push_back(f.lastUserId());
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3}));
    clients[1].close();
    std::this_thread::sleep_for(200ms);
    clients.push_back(f.connect());
    EXPECT_EQ(f.lastUserId(), 4);
}

TEST(HLServer, ExceptionsInAPassAreLoggedAndServingGoesOn) {
    ServerFixture f;
    f.start();
    TestClient admin = f.connect();
    f.listUser(f.lastUserId(), "admin", "op");
    struct Case {
        std::function<void()> thrower;
        const char* text;
    } cases[] = {
        {[] { throw socket_error(ECONNRESET); }, " HLServer 433 socket error in server loop"},
        {[] { throw std::logic_error("x"); }, " HLServer 439 logic error in server loop"},
        {[] { throw std::runtime_error("x"); }, " HLServer 445 runtime error in server loop"},
        {[] { throw std::bad_alloc(); }, " HLServer 451 other exception in server loop"},
        {[] { throw 42; }, " HLServer 457 unknown exception in server loop"},
    };
    for (const auto& c : cases) {
        f.server().eventLoop().post(c.thrower);
        // The client is still served after the failed pass.
        HLPacket keepAlive(TranKeepAlive, 9);
        ASSERT_TRUE(admin.send(keepAlive));
        auto reply = admin.waitFor(0);
        ASSERT_TRUE(reply) << c.text;
        // The failed task runs after the walk of its pass; give the log a moment.
        std::string errors;
        for (int i = 0; i < 100 && errors.find(c.text) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
            errors = f.log("error.log");
        }
        EXPECT_NE(errors.find(c.text + std::string("\r\n")), std::string::npos) << errors;
    }
}

TEST(HLServer, StopClosesEveryConnectionAndLogsEachLogout) {
    ServerFixture f;
    f.start();
    TestClient a = f.connect("127.0.0.7");
    TestClient b = f.connect("127.0.0.8");
    f.stop();
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    std::string log = f.log("varnel.log");
    EXPECT_NE(log.find("info\t"), std::string::npos);
    EXPECT_NE(log.find("\tVarnel Server started\r\n"), std::string::npos);
    EXPECT_NE(log.find("\t127.0.0.7\tguest\tunnamed\r\n"), std::string::npos);
    EXPECT_NE(log.find("\t127.0.0.8\tguest\tunnamed\r\n"), std::string::npos);
}

TEST(HLServer, DefaultAccountsOnlyWhenTheFolderIsNew) {
    {
        ServerFixture f;
        f.start();
        EXPECT_TRUE(fileExists(f.dir() / "Users/admin/UserData"));
        EXPECT_TRUE(fileExists(f.dir() / "Users/guest/UserData"));
    }
    ServerFixture f;
    std::filesystem::create_directory(f.dir() / "Users");
    f.start();
    EXPECT_FALSE(fileExists(f.dir() / "Users/admin"));
    EXPECT_FALSE(fileExists(f.dir() / "Users/guest"));
}

TEST(HLServer, ClientThatStopsReadingIsCutOffAndLogged) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.maxSendQueue = 1 << 20; });
    uint16_t id = 0;
    TestClient sleeper = f.connectListed("guest", "zzz", &id, "127.0.0.31");
    TestClient awake = f.connectListed("guest", "up", nullptr, "127.0.0.32");
    HLPacket bulk(TranServerMessage);
    bulk.addTextField(FieldData, std::string(60000, 'b'));
    bool cutOff = false;
    for (int i = 0; i < 400 && !cutOff; ++i)
        f.onServer([&](HLServer& s) {
            HLClient* c = s.findUser(id);
            if (c && c->isConnected())
                c->send(bulk);
            else
                cutOff = true;
        });
    EXPECT_TRUE(cutOff);
    // The other client is served as before.
    awake.send(HLPacket(TranKeepAlive, 3));
    EXPECT_TRUE(awake.waitFor(0));
    EXPECT_NE(
        f.log("varnel.log")
            .find("\t127.0.0.31\tguest\tzzz\tcut off: unsent output passed max_send_queue\r\n"),
        std::string::npos);
}

// Three connections that never log in are kicked by the housekeeping; the third kick within
// the ban time bans the address (before login every nickname is empty, so they share an entry).
TEST(HLServerSlow, SilentConnectionsAreDroppedAndRepeatOffendersBanned) {
    ServerFixture f;
    f.start();
    // Three silent connections from one address are one offender kicked three times; the
    // silent ones from other addresses are strangers, although none of them has a nickname.
    TestClient a = f.connect("127.0.0.13");
    TestClient b = f.connect("127.0.0.13");
    TestClient c = f.connect("127.0.0.13");
    TestClient d = f.connect("127.0.0.11");
    TestClient e = f.connect("127.0.0.12");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.waitClosed(60000));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 29s);
    EXPECT_LE(waited, 52s);
    for (TestClient* other : {&b, &c, &d, &e})
        EXPECT_TRUE(other->waitClosed(5000));
    TestClient again;
    ASSERT_TRUE(again.connect(f.port(), "127.0.0.13"));
    EXPECT_TRUE(refused(again));
    EXPECT_NO_THROW(f.connect("127.0.0.11"));
    EXPECT_NO_THROW(f.connect("127.0.0.12"));
    EXPECT_NE(f.log("varnel.log").find("\t127.0.0.13\tguest\tunnamed\tbeing kicked too many times"),
              std::string::npos);
}

// Names 127.0.0.41 "banned.test", and answers only once the test lets it, so the answer arrives
// while the client is busy.
class HeldResolver : public LookupResolver {
public:
    std::optional<uint32_t> forward(const std::string&) override { return std::nullopt; }
    std::string reverse(uint32_t address) override {
        std::unique_lock lock(mLock);
        mChanged.wait_for(lock, 10s, [this] { return mReleased; });
        return address == inet_addr("127.0.0.41") ? "banned.test" : "";
    }
    void release() {
        std::scoped_lock lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mReleased = false;
};

// The lookup answers on its own thread while the loop thread is reading the same connection:
// the close must still happen on the loop thread (ThreadSanitizer reports it otherwise).
TEST(HLServerThreads, HostNameBanClosesABusyConnection) {
    HeldResolver resolver;
    ServerFixture f;
    struct Release {
        HeldResolver& resolver;
        ~Release() { resolver.release(); } // before the fixture waits for the lookup thread
    } releaseAtEnd{resolver};
    setLookupResolver(&resolver);
    writeFile(f.dir() / "data/ban_list.txt", "banned\\.test\r");
    f.start();
    // Exempt from the flood rule, so only the ban can end the session.
    f.createAccount("ops", {CannotBeDisconnected}, "pw");
    TestClient bystander = f.connectListed("guest", "by", nullptr, "127.0.0.42");
    TestClient user = f.connect("127.0.0.41");
    auto reply = user.login("nick", "ops", "pw");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packet.errorCode(), 0u);

    std::atomic<int> batches{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> batch;
        for (uint32_t task = 1; task <= 64; ++task) {
            std::vector<uint8_t> one = TestClient::encode(HLPacket(TranKeepAlive, task));
            batch.insert(batch.end(), one.begin(), one.end());
        }
        while (!stop && batches < 20000 && user.sendRaw(batch))
            ++batches;
        stop = true;
    });
    // The answer comes once the loop thread is busy with this connection.
    while (batches < 50 && !stop)
        std::this_thread::sleep_for(1ms);
    resolver.release();
    EXPECT_TRUE(user.waitClosed(10000));
    stop = true;
    sender.join();

    std::string log = f.log("varnel.log");
    EXPECT_NE(log.find("\t127.0.0.41\tops\tops\tUserSetting\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("BAN\t"), std::string::npos) << log;
    bystander.send(HLPacket(TranKeepAlive, 5));
    auto answer = bystander.waitFor(0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->packet.taskNumber(), 5u);
}

// Other threads may send under the server lock; one whose send passes the cap leaves the cut-off
// to the loop thread, which may be reading that socket.
TEST(HLServerThreads, SendPastTheCapFromAnotherThreadCutsOffOnTheLoop) {
    ServerFixture f;
    f.start();
    uint16_t id = 0;
    TestClient user = f.connectListed("guest", "big", &id, "127.0.0.43");
    bool connectedAfterSend = false;
    {
        std::scoped_lock lock(f.server().serverLock());
        HLClient* client = f.server().findUser(id);
        ASSERT_TRUE(client);
        client->socket()->setMaxSendQueue(1);
        client->send(HLPacket(TranServerMessage));
        connectedAfterSend = client->isConnected();
    }
    EXPECT_TRUE(connectedAfterSend);
    EXPECT_TRUE(user.waitClosed());
    f.onServer([](HLServer&) {}); // the close and its log line came in an earlier pass
    EXPECT_NE(
        f.log("varnel.log")
            .find("\t127.0.0.43\tguest\tbig\tcut off: unsent output passed max_send_queue\r\n"),
        std::string::npos);
}

TEST(HLServerThreads, TasksForAClientRunOnTheLoopOnlyWhileItIsThere) {
    ServerFixture f;
    f.start();
    TestClient user = f.connect("127.0.0.44");
    uint64_t serial = 0;
    std::thread::id loopThread;
    f.onServer([&](HLServer& s) {
        serial = s.clients().back()->serial();
        loopThread = std::this_thread::get_id();
    });
    std::promise<std::thread::id> ran;
    f.server().postToClient(serial, [&](HLClient& c) {
        EXPECT_EQ(c.serial(), serial);
        ran.set_value(std::this_thread::get_id());
    });
    auto ranOn = ran.get_future();
    ASSERT_EQ(ranOn.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ranOn.get(), loopThread);

    // Once the sweep has destroyed the client, a task for its serial finds nobody.
    user.close();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        f.onServer([&](HLServer& s) { gone = s.clientWithSerial(serial) == nullptr; });
    }
    ASSERT_TRUE(gone);
    bool ranLate = false;
    f.server().postToClient(serial, [&](HLClient&) { ranLate = true; });
    f.onServer([](HLServer&) {}); // posted after it, so it runs after it
    EXPECT_FALSE(ranLate);
}

} // namespace
