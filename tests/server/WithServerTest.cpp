/*
 * Runs serverMain on a thread of the test process and checks that withServer lets other threads
 * reach the server only while it exists. serverMain gets no arguments here, so SetUp writes a
 * profile with a free port and makes its folder the current one before any test starts a server.
 * Tests wait until a client can complete a handshake, ask for the stop and then join the thread.
 */
#include "server/HLServer.h"
#include "server/ServerMain.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// serverMain on a thread of this process, in a working folder of its own, as the desktop
// program runs it.
class WithServerTest : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t port = freePortBlock();
    // Declared after dir and so destroyed before it, while the folder is still there.
    std::unique_ptr<CurrentFolder> inFolder;

    void SetUp() override {
        prepareWorkingFolder(dir.path());
        writeFile(dir / "data/varnel.ini", "[ServerConfig]\nport=" + std::to_string(port) + "\n");
        inFolder = std::make_unique<CurrentFolder>(dir.path());
    }

    bool waitServing() {
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            TestClient client;
            if (client.connect(port) && client.handshake())
                return true;
        }
        return false;
    }
};

TEST_F(WithServerTest, WithoutAServerNothingIsCalled) {
    bool called = false;
    EXPECT_FALSE(withServer([&](HLServer&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST_F(WithServerTest, HoldsTheServerLockAndNeverOutlivesTheServer) {
    std::thread serverThread([] { serverMain(0, nullptr); });
    ASSERT_TRUE(waitServing());

    bool lockTaken = true;
    EXPECT_TRUE(withServer([&](HLServer& server) {
        // The attempt is made from another thread because the holder's own try_lock would prove
        // nothing: it succeeds on a recursive mutex and is undefined on a plain one.
        std::thread([&] {
            lockTaken = !server.serverLock().try_lock();
            if (!lockTaken)
                server.serverLock().unlock();
        }).join();
    }));
    EXPECT_TRUE(lockTaken);

    // Readers keep reaching in while the server stops and goes away; once it is gone they are
    // told so, and no read ever touches a destroyed server.
    std::atomic<int> reached{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (withServer([&](HLServer& server) {
                if (server.config().port != 0)
                    ++reached;
            })) {
            }
        });
    // Makes sure that the readers are busy when the stop arrives.
    while (reached < 100)
        std::this_thread::yield();
    requestServerStop();
    serverThread.join();
    for (auto& reader : readers)
        reader.join();
    EXPECT_FALSE(withServer([](HLServer&) {}));
}

TEST_F(WithServerTest, AStopEndsOnlyTheServerItWasMeantFor) {
    // A stop request left over from the first round would end the second server before it could
    // serve.
    for (int round = 0; round < 2; ++round) {
        std::thread serverThread([] { serverMain(0, nullptr); });
        ASSERT_TRUE(waitServing()) << "round " << round;
        requestServerStop();
        serverThread.join();
    }
}

} // namespace
