// What one pass queued for many connections leaves in order, whether the loop thread writes it
// alone or spreads it over flush threads (the suite runs these both ways): a listener cut off
// by the send cap or gone in the middle of a fan-out costs the others nothing.
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "protocol/HLProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr int kListeners = 12;

// A listener that reads on a thread of its own and records the sequence numbers of the server
// messages it receives ("seq=<n>" at the start of field 101), and the users it saw leave.
struct Listener {
    Listener(TestClient c, uint16_t userId) : client(std::move(c)), id(userId) {}

    TestClient client;
    uint16_t id;
    std::vector<long> seen;
    std::vector<uint16_t> left;
    std::thread reader;

    void readUntil(long last) {
        reader = std::thread([this, last] {
            while (seen.empty() || seen.back() < last) {
                auto t = client.readTransaction(10000);
                if (!t)
                    return;
                if (t->id() == TranUserLeft)
                    left.push_back(static_cast<uint16_t>(t->integer(FieldUserId).value_or(0)));
                auto text = t->text(FieldData);
                if (t->id() == TranServerMessage && text && text->rfind("seq=", 0) == 0)
                    seen.push_back(std::strtol(text->c_str() + 4, nullptr, 10));
            }
        });
    }
    bool inOrder(long count) const {
        if (static_cast<long>(seen.size()) != count)
            return false;
        for (long i = 0; i < count; ++i)
            if (seen[static_cast<size_t>(i)] != i)
                return false;
        return true;
    }
};

class FanOutTest : public ::testing::Test {
protected:
    ServerFixture f;
    std::vector<std::unique_ptr<Listener>> listeners;

    void startWithListeners(uint32_t maxSendQueue) {
        f.start([&](ServerConfig& c) {
            c.maxClientPerAddr = 100;
            c.maxSendQueue = maxSendQueue;
        });
        for (int i = 0; i < kListeners; ++i) {
            uint16_t id = 0;
            std::string nick = "l";
            nick += std::to_string(i);
            TestClient client = f.connectListed("guest", nick, &id);
            listeners.push_back(std::make_unique<Listener>(std::move(client), id));
        }
    }

    // Messages seq=first .. seq=last to every listed user, count per pass, each padded to
    // size bytes.
    void fanOut(long first, long last, int perPass, size_t size) {
        for (long seq = first; seq <= last;) {
            f.onServer([&](HLServer& s) {
                for (int k = 0; k < perPass && seq <= last; ++k, ++seq) {
                    std::string text = "seq=";
                    text += std::to_string(seq);
                    text.resize(size, ' ');
                    HLPacket message(TranServerMessage);
                    message.addTextField(FieldData, text);
                    s.sendToAll(message);
                }
            });
        }
    }

    void joinReaders() {
        for (auto& l : listeners)
            l->reader.join();
    }
};

// A client that never reads, with small kernel buffers on both ends, so that what the server
// sends it soon waits in the server's own queue.
TestClient sleeper(ServerFixture& f, uint16_t& id) {
    TestClient c = f.connectListed("guest", "zzz", &id, "127.0.0.61");
    int small = 4096;
    ::setsockopt(c.handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    f.onServer([&](HLServer& s) {
        HLClient* client = s.findUser(id);
        ASSERT_TRUE(client);
        ::setsockopt(client->socket()->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    return c;
}

} // namespace

TEST_F(FanOutTest, ListenerCutOffByTheSendCapMidFanOutCostsTheOthersNothing) {
    startWithListeners(64 * 1024);
    uint16_t sleeperId = 0;
    TestClient asleep = sleeper(f, sleeperId);
    constexpr long kLines = 400;
    for (auto& l : listeners)
        l->readUntil(kLines - 1);
    fanOut(0, kLines - 1, 8, 2000);
    joinReaders();

    for (auto& l : listeners) {
        EXPECT_TRUE(l->inOrder(kLines)) << "listener " << l->id << " got " << l->seen.size();
        EXPECT_NE(std::find(l->left.begin(), l->left.end(), sleeperId), l->left.end())
            << "listener " << l->id << " was not told the sleeper left";
    }
    f.onServer([](HLServer&) {});
    EXPECT_NE(f.log("varnel.log")
                  .find("\t127.0.0.61\tguest\tzzz\tcut off: unsent output passed max_send_queue"),
              std::string::npos);
}

TEST_F(FanOutTest, ListenerThatVanishesDuringAFanOutCostsTheOthersNothing) {
    startWithListeners(16 * 1024 * 1024);
    uint16_t goneId = 0;
    TestClient gone = f.connectListed("guest", "gone", &goneId, "127.0.0.62");
    constexpr long kLines = 600;
    for (auto& l : listeners)
        l->readUntil(kLines - 1);
    // The connection is reset (not closed in order) while the server is writing to it.
    std::atomic<bool> started{false};
    std::thread resetter([&] {
        while (!started.load())
            std::this_thread::yield();
        linger reset{1, 0};
        ::setsockopt(gone.handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        gone.close();
    });
    fanOut(0, 49, 10, 1000);
    started = true;
    fanOut(50, kLines - 1, 10, 1000);
    resetter.join();
    joinReaders();

    for (auto& l : listeners)
        EXPECT_TRUE(l->inOrder(kLines)) << "listener " << l->id << " got " << l->seen.size();
    // The server noticed on the reading side and told everybody.
    TestClient late = f.connectListed("guest", "late");
    late.send(HLPacket(TranGetUserList, 5));
    auto list = late.waitFor(0);
    ASSERT_TRUE(list);
    size_t entries = 0;
    for (size_t i = 0; i < list->packet.fieldCount(); ++i)
        entries += list->packet.field(i).id() == FieldUserListEntry;
    EXPECT_EQ(entries, static_cast<size_t>(kListeners) + 1);
}

// Requests that arrive together are handled in one pass; what each queues for its own
// connection, a broadcast or a reply, arrives in the order the handlers queued it.
TEST(FanOut, ReplyAndBroadcastToOneConnectionKeepTheirOrderInOnePass) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.maxClientPerAddr = 100; });
    TestClient other = f.connectListed("guest", "other");
    TestClient admin = f.connectListed("admin", "boss");
    std::vector<uint8_t> batch;
    auto add = [&](const HLPacket& t) {
        std::vector<uint8_t> bytes = TestClient::encode(t);
        batch.insert(batch.end(), bytes.begin(), bytes.end());
    };
    HLPacket one(TranChatSend, 10), two(TranChatSend, 12);
    one.addTextField(FieldData, "one");
    two.addTextField(FieldData, "two");
    add(one);
    add(HLPacket(TranGetUserList, 11));
    add(two);
    add(HLPacket(TranKeepAlive, 13));
    ASSERT_TRUE(admin.sendRaw(batch));

    std::vector<std::string> order;
    while (order.empty() || order.back() != "reply 13") {
        auto t = admin.readTransaction();
        ASSERT_TRUE(t);
        if (t->isReply())
            order.push_back("reply " + std::to_string(t->packet.taskNumber()));
        else if (t->id() == TranChatMessage)
            order.push_back(t->text(FieldData).value_or("").find("one") != std::string::npos
                                ? "chat one"
                                : "chat two");
    }
    std::vector<std::string> expected{"chat one", "reply 11", "chat two", "reply 13"};
    EXPECT_EQ(order, expected);
    auto first = other.waitFor(TranChatMessage);
    auto second = other.waitFor(TranChatMessage);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->text(FieldData)->find("one"), std::string::npos);
    EXPECT_NE(second->text(FieldData)->find("two"), std::string::npos);
}

// A pass reads only so much of one client: a burst far larger than that is answered whole and
// in order over the following passes, with a large transaction cut across passes along the way,
// and a client beside it is served in between.
TEST(FanOut, BurstLargerThanAPassReadsIsAnsweredWholeAndInOrder) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.maxClientPerAddr = 100; });
    TestClient admin = f.connectListed("admin", "boss");
    TestClient other = f.connectListed("guest", "other");
    // The chat keeps only the start of a long line; the request itself is read whole.
    constexpr uint32_t kRequests = 2000; // 40 KB of keep-alives
    std::vector<uint8_t> burst;
    for (uint32_t task = 1; task <= kRequests; ++task) {
        if (task == kRequests / 2) {
            HLPacket big(TranChatSend, 0);
            big.addTextField(FieldData, std::string(30000, 'b')); // a transaction of ~30 KB
            std::vector<uint8_t> bytes = TestClient::encode(big);
            burst.insert(burst.end(), bytes.begin(), bytes.end());
        }
        std::vector<uint8_t> bytes = TestClient::encode(HLPacket(TranKeepAlive, task));
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    std::thread writer([&] { admin.sendRaw(burst); });
    other.send(HLPacket(TranKeepAlive, 7));
    auto answer = other.waitFor(0, 10000);
    EXPECT_TRUE(answer && answer->packet.taskNumber() == 7);

    uint32_t expected = 1;
    bool sawBig = false;
    while (expected <= kRequests) {
        auto t = admin.readTransaction(10000);
        ASSERT_TRUE(t) << "stopped before reply " << expected;
        if (t->id() == TranChatMessage) {
            sawBig = true;
            EXPECT_EQ(expected, kRequests / 2) << "the long line came out of its place";
        } else if (t->isReply()) {
            ASSERT_EQ(t->packet.taskNumber(), expected);
            ++expected;
        }
    }
    writer.join();
    EXPECT_TRUE(sawBig);
}
