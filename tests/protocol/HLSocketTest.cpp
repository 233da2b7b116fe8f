/*
 * Checks, over real connections, how a server-side socket cuts a byte stream into transactions,
 * which input makes it hang up, and how it numbers and queues its output. Tests write handcrafted
 * or encoded bytes through a client, then ask the server, by connection index, what arrived or
 * whether that connection closed. Indexes follow the order of connecting, so a test that opens
 * further clients must count from the first one. A handshake has to precede transactions, and
 * socket state is read inside a callback run by the server's loop.
 */
#include "protocol/HLSocket.h"
#include "protocol/HLProtocol.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Header bytes with the given words, as a client would send them.
Bytes header(uint32_t typeWord, uint32_t task, uint32_t totalSize, uint32_t dataSize) {
    Bytes h;
    for (uint32_t word : {typeWord, task, 0u, totalSize, dataSize})
        for (int shift = 24; shift >= 0; shift -= 8)
            h.push_back(static_cast<uint8_t>(word >> shift));
    return h;
}

Bytes chatRequest(uint32_t task, const std::string& text) {
    HLPacket t(TranChatSend, task, 0);
    t.addTextField(FieldData, text);
    return TestClient::encode(t);
}

class HLSocketTest : public ::testing::Test {
protected:
    // Declared before the client so that it is constructed first and destroyed last.
    LoopbackServer server;
    TestClient client;

    // A fatal failure here makes gtest skip the test body, so the tests can rely on a connected
    // client.
    void SetUp() override { ASSERT_TRUE(client.connect(server.port())); }
    // Kept out of SetUp because some tests send the handshake bytes themselves, in pieces or
    // joined to a transaction.
    void handshake() { ASSERT_TRUE(client.handshake()); }
};

TEST_F(HLSocketTest, WrongHandshakesCloseWithoutReply) {
    const Bytes good = TestClient::handshakeBytes();
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    } cases[] = {{"sub-version 1", 11, 1},
                 {"version 2", 9, 2},
                 {"protocol", 0, 'X'},
                 {"sub-protocol", 4, 'h'}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        TestClient c;
        ASSERT_TRUE(c.connect(server.port()));
        Bytes hs = good;
        // Each case spoils a single byte of a good handshake, so a refusal can be put down to that
        // byte.
        hs[cases[i].offset] = cases[i].value;
        c.sendRaw(hs);
        // Connection 0 belongs to the fixture's client.
        EXPECT_TRUE(c.waitClosed()) << cases[i].what;
        EXPECT_TRUE(server.waitClosed(i + 1)) << cases[i].what;
    }
}

TEST_F(HLSocketTest, HandshakeInPiecesIsAnsweredOnceComplete) {
    Bytes hs = TestClient::handshakeBytes();
    client.sendRaw(hs.data(), 5);
    EXPECT_TRUE(client.quietFor(100));
    client.sendRaw(hs.data() + 5, hs.size() - 5);
    auto reply = client.readExactly(8);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{'T', 'R', 'T', 'P', 0, 0, 0, 0}));
}

TEST_F(HLSocketTest, HandshakeAndTransactionInOneSegment) {
    // The bytes behind the handshake must be kept and parsed as a transaction, not dropped with
    // the handshake.
    client.sendRaw(concat({TestClient::handshakeBytes(), chatRequest(7, "hi")}));
    EXPECT_TRUE(client.readExactly(8));
    auto got = server.waitForTransactions(0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].typeWord, TranChatSend);
    EXPECT_EQ(got[0].taskNumber, 7u);
    ASSERT_EQ(got[0].fields.size(), 1u);
    EXPECT_EQ(got[0].fields[0], std::make_pair(uint16_t(FieldData), std::string("hi")));
}

TEST_F(HLSocketTest, TransactionOneByteAtATimeIsDeliveredOnce) {
    handshake();
    Bytes t = chatRequest(1, "split into many reads");
    for (uint8_t b : t) {
        client.sendRaw(&b, 1);
        // The pause makes it likely that the server reads the bytes separately instead of finding
        // them merged.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto got = server.waitForTransactions(0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields[0].second, "split into many reads");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asks for two transactions without waiting further; getting one shows that no duplicate
    // turned up during the pause.
    EXPECT_EQ(server.waitForTransactions(0, 2, 0).size(), 1u);
}

TEST_F(HLSocketTest, SeveralTransactionsInOneSegmentArriveInOrder) {
    handshake();
    client.sendRaw(concat({chatRequest(1, "one"), chatRequest(2, "two"), chatRequest(3, "three")}));
    auto got = server.waitForTransactions(0, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].fields[0].second, "one");
    EXPECT_EQ(got[1].fields[0].second, "two");
    EXPECT_EQ(got[2].fields[0].second, "three");
}

TEST_F(HLSocketTest, HeaderRules) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
    } cases[] = {
        {"type word 0", header(0, 1, 2, 2), false},
        {"total differs from data", header(TranChatSend, 1, 10, 12), false},
        {"data size 65535", header(TranChatSend, 1, 65535, 65535), false},
        {"data size 65534", concat({header(TranChatSend, 1, 65534, 65534), Bytes(65534, 0)}), true},
        {"data size 0", header(TranKeepAlive, 1, 0, 0), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        TestClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_TRUE(c.handshake());
        c.sendRaw(cases[i].bytes);
        // The fixture's client takes index 0 even though it never shakes hands here.
        size_t conn = i + 1;
        if (cases[i].accepted) {
            auto got = server.waitForTransactions(conn, 1);
            ASSERT_EQ(got.size(), 1u) << cases[i].what;
            EXPECT_TRUE(got[0].fields.empty()) << cases[i].what;
            EXPECT_TRUE(c.quietFor(50)) << cases[i].what;
        } else {
            EXPECT_TRUE(c.waitClosed()) << cases[i].what;
            EXPECT_TRUE(server.waitForTransactions(conn, 1, 0).empty()) << cases[i].what;
        }
    }
}

TEST_F(HLSocketTest, MalformedFieldListStillDeliversTheFieldsBeforeTheFault) {
    handshake();
    // Count 2: one whole field, then a field whose length runs past the data part.
    Bytes data = {0, 2, 0, 101, 0, 2, 'o', 'k', 0, 102, 0, 9, 'x'};
    client.sendRaw(
        concat({header(TranChatSend, 4, uint32_t(data.size()), uint32_t(data.size())), data}));
    auto got = server.waitForTransactions(0, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].fields.size(), 1u);
    EXPECT_EQ(got[0].fields[0].second, "ok");
}

TEST_F(HLSocketTest, ServerStartedTransactionsAreNumberedApartFromReplies) {
    handshake();
    client.sendRaw(concat({chatRequest(300, "a"), chatRequest(301, "b")}));
    auto requests = server.waitForTransactions(0, 2);
    ASSERT_EQ(requests.size(), 2u);
    // The replies are built from the received type word and task number, since a reply must carry
    // the task of its request.
    HLPacket first(requests[0].typeWord, requests[0].taskNumber, 0);
    HLPacket second(requests[1].typeWord, requests[1].taskNumber, 0);
    HLPacket notify(TranServerMessage, 0, 0);
    server.sendFrom(0, notify);
    server.sendFrom(0, HLPacket::makeReply(first, 0));
    server.sendFrom(0, notify);
    server.sendFrom(0, HLPacket::makeReply(second, 0));
    server.sendFrom(0, notify);
    // The same notify packet goes out three times with task 0 yet arrives as 0, 1 and 2: numbers
    // are given on sending, and the replies 300 and 301 in between do not advance the count.
    uint32_t expected[] = {0, 300, 1, 301, 2};
    for (uint32_t task : expected) {
        auto t = client.readTransaction();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->packet.taskNumber(), task);
    }
}

TEST(HLSocketSendQueue, PeerThatNeverReadsIsCutOffWhileOthersAreServed) {
    LoopbackServer server(1 << 20);
    TestClient sleeper, active;
    ASSERT_TRUE(sleeper.connect(server.port()));
    ASSERT_TRUE(sleeper.handshake());
    ASSERT_TRUE(active.connect(server.port()));
    ASSERT_TRUE(active.handshake());

    HLPacket bulk(TranServerMessage, 0, 0);
    bulk.addTextField(FieldData, std::string(60000, 'b'));
    HLSocket* stuck = server.connection(0);
    bool cutOff = false;
    // At 60000 bytes of text each, 400 rounds offer about 24 MB, leaving ample room for what the
    // kernel's socket buffers absorb before the server's own queue grows.
    for (int i = 0; i < 400 && !cutOff; ++i) {
        server.sendFrom(0, bulk);
        // The loop condition reads cutOff straight afterwards, so onLoop must have run the
        // callback by the time it returns.
        server.onLoop([&] { cutOff = !stuck->isConnected(); });
        // The other client goes on being served meanwhile.
        if (i % 50 == 0) {
            server.sendFrom(1, HLPacket(TranServerMessage, 0, 0));
            ASSERT_TRUE(active.readTransaction()) << "round " << i;
        }
    }
    EXPECT_TRUE(cutOff);
    bool overflowed = false;
    // Tells a cut-off caused by the full queue from any other disconnection. The socket pointer is
    // used again here, so the object has to outlive its connection.
    server.onLoop([&] { overflowed = stuck->sendQueueOverflowed(); });
    EXPECT_TRUE(overflowed);
    EXPECT_TRUE(server.waitClosed(0));
    server.sendFrom(1, HLPacket(TranServerMessage, 0, 0));
    EXPECT_TRUE(active.readTransaction());
}

TEST(HLSocketSendQueue, OutputThatWouldPass4GiBCutsOffInsteadOfWrapping) {
    LoopbackServer server;
    TestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.handshake());
    HLSocket* socket = server.connection(0);
    Bytes notice = TestClient::encode(HLPacket(TranServerMessage, 0, 0));
    bool connected = true, overflowed = false;
    server.onLoop([&] {
        // The first stays queued until the flush, so the second's length makes the 32-bit
        // total wrap; it is refused before a byte is copied.
        socket->sendEncoded(notice.data(), static_cast<uint32_t>(notice.size()));
        // With 20 bytes queued, adding 4294967291 would give 15 in 32 bits, which would slip under
        // any cap. The buffer holds only the short notice, so the length must be refused before
        // the data is read.
        socket->sendEncoded(notice.data(), UINT32_MAX - 4);
        // Read in the same callback, so the cut-off has to show at once and not on a later pass of
        // the loop.
        connected = socket->isConnected();
        overflowed = socket->sendQueueOverflowed();
    });
    EXPECT_FALSE(connected);
    EXPECT_TRUE(overflowed);
    EXPECT_TRUE(server.waitClosed(0));
    EXPECT_TRUE(client.waitClosed());
}

} // namespace
