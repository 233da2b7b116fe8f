/*
 * Runs an EventLoop against real loopback connections and checks how it dispatches socket events,
 * posted tasks and the idle hook. The fixture's Listener accepts each TestClient as a Conn and
 * registers it with the loop; Conn counts its events and can run a hook inside the dispatch.
 * Nothing is dispatched until the test thread calls runOnce(), directly or through runUntil(), so
 * a test can make several events pending and then examine a single pass. Other threads only post
 * tasks or read from a client.
 */
#include "net/EventLoop.h"
#include "net/BufferedSocket.h"
#include "net/SocketError.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A server-side connection that records its events; onDataHook lets a test act inside dispatch.
struct Conn : BufferedSocket {
    using BufferedSocket::BufferedSocket;
    int dataCalls = 0;
    int closedCalls = 0;
    std::function<void(Conn&)> onDataHook;
    void onData() override {
        ++dataCalls;
        // The call is counted before the hook runs, so a hook sees dataCalls == 1 on its first
        // call; the exception test depends on that.
        if (onDataHook)
            onDataHook(*this);
    }
    void onClosed() override {
        ++closedCalls;
        BufferedSocket::onClosed();
    }
};

struct Listener : AsyncTCPSocket {
    EventLoop& loop;
    std::vector<std::unique_ptr<Conn>> accepted;
    explicit Listener(EventLoop& l) : loop(l) {
        create();
        // Port 0 lets the system choose a free port, which tests read back with localPort();
        // 0x7F000001 is 127.0.0.1.
        bind(0, 0x7F000001);
        loop.addSocket(this);
        listen(1024);
    }
    void onAcceptReady() override {
        sockaddr_in peer{};
        int h = acceptConnection(peer);
        // The loop is given a raw pointer, so each connection lives in its own allocation: growth
        // of the vector moves the unique_ptr but not the Conn.
        accepted.push_back(std::make_unique<Conn>(h, peer));
        loop.addSocket(accepted.back().get());
    }
};

struct Outgoing : BufferedSocket {
    bool connectedCalled = false;
    bool closedCalled = false;
    void onConnected() override { connectedCalled = true; }
    void onClosed() override {
        closedCalled = true;
        BufferedSocket::onClosed();
    }
};

class EventLoopTest : public ::testing::Test {
protected:
    EventLoop loop;
    // Declared after loop and so destroyed before it: the listener and its accepted connections go
    // while the loop they are registered with still exists.
    Listener listener{loop};

    // Runs passes until pred holds or two seconds pass.
    bool runUntil(const std::function<bool()>& pred) {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        // The condition is tested before the time, so one that already holds returns true without
        // running a pass.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop.post([] {}); // never wait long for an event that does not come
            loop.runOnce(1);
        }
        return true;
    }

    TestClient connectClient() {
        TestClient c;
        EXPECT_TRUE(c.connect(listener.localPort()));
        // Counting after connect() is not too late: the connection is accepted only in a pass, and
        // the first one runs in runUntil() below.
        size_t before = listener.accepted.size();
        EXPECT_TRUE(runUntil([&] { return listener.accepted.size() > before; }));
        return c;
    }
};

TEST_F(EventLoopTest, AcceptAndClientDataInOnePassHandleEachOnce) {
    TestClient first = connectClient();
    TestClient second;
    ASSERT_TRUE(second.connect(listener.localPort()));
    first.sendRaw("x", 1);
    std::this_thread::sleep_for(50ms); // both readinesses are pending before the wait
    // One pass has to serve both the listener and the first client, although accepting adds a
    // socket to the loop in the middle of it.
    loop.runOnce(1);
    ASSERT_EQ(listener.accepted.size(), 2u);
    EXPECT_EQ(listener.accepted[0]->dataCalls, 1);
    EXPECT_EQ(listener.accepted[0]->inputBuffer().size(), 1u);
}

TEST_F(EventLoopTest, PeerCloseClosesTheSocketWhichStaysRegistered) {
    TestClient client = connectClient();
    Conn& conn = *listener.accepted[0];
    size_t registered = loop.socketCount();
    client.close();
    ASSERT_TRUE(runUntil([&] { return conn.closedCalls > 0; }));
    EXPECT_FALSE(conn.isConnected());
    EXPECT_FALSE(conn.isActive());
    EXPECT_EQ(conn.dataCalls, 0);
    EXPECT_EQ(loop.socketCount(), registered);
}

TEST_F(EventLoopTest, NonBlockingConnectReportsItsOutcome) {
    // A port that was just free has no listener.
    uint16_t deadPort;
    {
        TCPSocket probe;
        probe.create();
        probe.bind(0, 0x7F000001);
        deadPort = probe.localPort();
    }
    struct Case {
        uint16_t port;
        bool connects;
    } cases[] = {{listener.localPort(), true}, {deadPort, false}};
    for (const auto& c : cases) {
        Outgoing out;
        out.create();
        loop.addSocket(&out);
        out.connect(0x7F000001, c.port);
        // Either callback ends the wait; the checks below then require that exactly the expected
        // one has come.
        ASSERT_TRUE(runUntil([&] { return out.connectedCalled || out.closedCalled; }));
        EXPECT_EQ(out.connectedCalled, c.connects) << "port " << c.port;
        EXPECT_EQ(out.closedCalled, !c.connects) << "port " << c.port;
        EXPECT_EQ(out.isConnected(), c.connects);
    }
}

TEST_F(EventLoopTest, ServesEveryConnectionWithoutACap) {
    constexpr size_t kClients = 300;
    std::vector<TestClient> clients(kClients);
    for (auto& c : clients)
        ASSERT_TRUE(c.connect(listener.localPort()));
    // No pass has run since the clients connected, so all 300 are waiting in the listener's
    // backlog at this point.
    ASSERT_TRUE(runUntil([&] { return listener.accepted.size() == kClients; }));
    for (auto& c : clients)
        c.sendRaw("!", 1);
    auto allRead = [&] {
        for (auto& conn : listener.accepted)
            if (conn->dataCalls == 0)
                return false;
        return true;
    };
    EXPECT_TRUE(runUntil(allRead));
}

TEST_F(EventLoopTest, HandlerExceptionEndsThePassAndTheRestComeNext) {
    TestClient a = connectClient();
    TestClient b = connectClient();
    for (auto& conn : listener.accepted)
        conn->onDataHook = [](Conn& self) {
            // Throws on the first call only, so each connection can end one pass and no more.
            if (self.dataCalls == 1)
                throw std::runtime_error("handler failed");
        };
    a.sendRaw("a", 1);
    b.sendRaw("b", 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_THROW(loop.runOnce(1), std::runtime_error);
    // The other socket is still ready; the next pass reports it again.
    int total = listener.accepted[0]->dataCalls + listener.accepted[1]->dataCalls;
    // Which socket comes first is not fixed, so the sum is checked: one handler ran and threw, the
    // other was not reached.
    EXPECT_EQ(total, 1);
    EXPECT_THROW(loop.runOnce(1), std::runtime_error);
    EXPECT_EQ(listener.accepted[0]->dataCalls, 1);
    EXPECT_EQ(listener.accepted[1]->dataCalls, 1);
}

TEST_F(EventLoopTest, SocketThatLeavesDuringThePassIsNotDispatched) {
    TestClient a = connectClient();
    TestClient b = connectClient();
    int handled = 0;
    for (size_t i = 0; i < 2; ++i) {
        listener.accepted[i]->onDataHook = [&, i](Conn&) {
            ++handled;
            // Whichever handler runs first destroys the other connection, whose event is already
            // pending in the same pass. Dispatching it would use a freed object. reset() leaves an
            // empty slot, so the indices stay valid.
            listener.accepted[1 - i].reset(); // destroying it takes it out of the loop
        };
    }
    a.sendRaw("a", 1);
    b.sendRaw("b", 1);
    std::this_thread::sleep_for(50ms);
    loop.runOnce(1);
    EXPECT_EQ(handled, 1);
}

TEST_F(EventLoopTest, WakeEndsTheWaitAndPostedTasksRunOnTheLoopThread) {
    std::thread::id ranOn;
    std::thread other([&] {
        // The delay lets the loop enter its wait first, so the post has to wake it. Ending in
        // under 2 seconds out of a possible 20 shows that it did.
        std::this_thread::sleep_for(100ms);
        loop.post([&] { ranOn = std::this_thread::get_id(); });
    });
    auto start = std::chrono::steady_clock::now();
    loop.runOnce(20);
    auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The idle hook runs once per quiet spell after work, inside the wait, and never without work
// in between.
TEST_F(EventLoopTest, IdleHookRunsOnceTheLoopGoesQuietAfterWork) {
    int calls = 0;
    loop.setIdleHook([&] { ++calls; });
    loop.post([] {});
    loop.runOnce(1);
    EXPECT_EQ(calls, 0) << "the pass that handled something is not quiet";
    std::thread waker([&] {
        std::this_thread::sleep_for(300ms);
        loop.post([] {});
    });
    auto start = std::chrono::steady_clock::now();
    // No work is pending, so the hook runs during this wait, and the wait then goes on until the
    // waker's task arrives after 300 ms. That task counts as new work and allows one more hook
    // call.
    loop.runOnce(5);
    waker.join();
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the wait went on after the hook";
    loop.runOnce(1); // quiet after the waker's task: once more
    loop.runOnce(1); // nothing since
    EXPECT_EQ(calls, 2);
}

TEST_F(EventLoopTest, OutputTheSocketCannotTakeIsQueuedAndFlushed) {
    TestClient client = connectClient();
    Conn& conn = *listener.accepted[0];
    std::vector<uint8_t> data(8 << 20);
    // Multiplying by 7 runs through all 256 byte values before repeating, so lost or shifted bytes
    // show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    conn.writeBuffered(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(conn.isWritePending());
    ASSERT_GT(conn.outputBuffer().size(), 0u);
    // While a write is pending nothing is sent at once and everything is queued behind it.
    uint32_t queued = conn.outputBuffer().size();
    // The refused byte is not queued by write() either: the queue grows by the 4 bytes of "tail"
    // alone, and "z" is absent from what the client receives.
    EXPECT_EQ(conn.write("z", 1), 0u);
    conn.writeBuffered("tail", 4);
    EXPECT_EQ(conn.outputBuffer().size(), queued + 4);

    std::vector<uint8_t> got;
    // The client has to read on another thread, because this one must keep running passes to flush
    // the queue as the socket drains. The join below comes before got is examined.
    std::thread reader([&] {
        while (got.size() < data.size() + 4) {
            auto chunk = client.readExactly(std::min<size_t>(65536, data.size() + 4 - got.size()));
            if (!chunk)
                break;
            got.insert(got.end(), chunk->begin(), chunk->end());
        }
    });
    bool flushed = runUntil([&] { return conn.outputBuffer().empty(); });
    reader.join();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(got.size(), data.size() + 4);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
}

} // namespace
