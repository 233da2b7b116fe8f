/*
 * Starts a server for each test and checks what its connections send back, byte for byte where the
 * wire format matters. Requests travel through connected clients, while state that is easier to
 * set directly is changed by a function handed to onServer, which looks up the live user by id.
 * Tests of the shared class find the server already running; the idle test builds its own, since
 * its setting has to be given at start. Where the server announces something to others, a second
 * listed client is the witness.
 */
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Unsigned bytes let the expected lists hold values above 0x7F, which a signed char in a braced
// list would reject as narrowing.
Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// An absent field turns into a visible marker, so a comparison fails with a readable message
// instead of reading an empty optional.
std::string fieldBytes(const ReceivedTransaction& t, uint16_t id) {
    return t.text(id).value_or("<missing>");
}

class HLClientTest : public ::testing::Test {
protected:
    ServerFixture f;

    void SetUp() override { f.start(); }

    TestClient listed(const std::string& login, const std::string& nick, uint16_t* id = nullptr,
                      const char* source = nullptr) {
        return f.connectListed(login, nick, id, source);
    }
};

TEST_F(HLClientTest, GateAdmitsOnlyWhatTheStateAllows) {
    TestClient unlisted = f.connect();
    TestClient member = listed("guest", "g");
    // typeWord is the whole first header word: the id sits in the low 16 bits, so 0x01000000 sets
    // only the flags byte and 0x00010000 only the reply byte.
    struct Case {
        TestClient* client;
        uint32_t typeWord;
        bool answered;
    } cases[] = {
        {&unlisted, TranKeepAlive, false},             // before login only 107, 300 (and 304)
        {&member, TranKeepAlive, true},                // keep-alive: empty reply
        {&member, 0x01000000u | TranKeepAlive, false}, // a flags byte matches no handler
        {&member, 0x00010000u | TranKeepAlive, false}, // nor does a reply byte
        {&member, 499, false},                         // unknown ids are dropped
    };
    for (const auto& c : cases) {
        HLPacket request(c.typeWord, 77);
        ASSERT_TRUE(c.client->send(request));
        // Silence can only be shown by waiting, hence the short 300 ms; an expected reply gets up
        // to 2 seconds and returns sooner. The member's cases share one connection, so a late
        // reply would surface in the next case.
        auto reply = c.client->readTransaction(c.answered ? 2000 : 300);
        EXPECT_EQ(reply.has_value(), c.answered) << std::hex << c.typeWord;
        if (reply) {
            // Reply byte 1 with id 0, task 77 echoed, error 0, both sizes 2, then a field count of
            // 0: 22 bytes.
            EXPECT_EQ(reply->bytes,
                      (Bytes{0, 1, 0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0}));
        }
    }
}

TEST_F(HLClientTest, TenthFastTransactionIsAFlood) {
    TestClient watcher = listed("guest", "watch");
    TestClient flooder = listed("guest", "spam");
    // The connection is younger than two seconds, so even the first transaction counts as
    // fast: nine are answered, the tenth closes the connection.
    int replies = 0;
    for (int i = 0; i < 10; ++i) {
        flooder.send(HLPacket(TranKeepAlive, static_cast<uint32_t>(i + 1)));
        if (!flooder.readTransaction(1000))
            break;
        ++replies;
    }
    EXPECT_EQ(replies, 9);
    EXPECT_TRUE(flooder.waitClosed());
    auto notice = watcher.waitFor(TranChatMessage);
    ASSERT_TRUE(notice);
    // Guests have the any-name privilege: the nickname is shown.
    EXPECT_EQ(fieldBytes(*notice, FieldData),
              "\r               << spam" + MessageTable::text(204) + " >>");
    // The check above takes its expected text from the table itself, so it would also pass with a
    // wrongly encoded entry; this one pins the first raw bytes.
    EXPECT_EQ(MessageTable::text(204).substr(0, 3), std::string(" \x82\xB3", 3));
}

TEST_F(HLClientTest, CannotBeDisconnectedIsExemptFromTheFloodRule) {
    TestClient admin = listed("admin", "op");
    // All 30 are sent before any reply is read, three times the count that ends a guest's
    // connection.
    for (int i = 0; i < 30; ++i)
        admin.send(HLPacket(TranKeepAlive, static_cast<uint32_t>(i + 1)));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(admin.waitFor(0)) << "reply " << i;
}

TEST_F(HLClientTest, ErrorRepliesCarryTheTableText) {
    TestClient c = listed("guest", "g");
    uint16_t id = f.lastUserId();
    f.onServer([&](HLServer& s) {
        // This request is never sent. It only lends its task number, 5, to the reply; the 102
        // picks the text, while the header's error code is 1.
        HLPacket request(TranLogin, 5);
        s.findUser(id)->sendError(102, request);
    });
    auto reply = c.readTransaction();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 1u);
    EXPECT_EQ(reply->packet.taskNumber(), 5u);
    // "ログインできません。" in CP932.
    EXPECT_EQ(bytesOf(fieldBytes(*reply, FieldErrorText)),
              (Bytes{0x83, 0x8D, 0x83, 0x4F, 0x83, 0x43, 0x83, 0x93, 0x82, 0xC5,
                     0x82, 0xAB, 0x82, 0xDC, 0x82, 0xB9, 0x82, 0xF1, 0x81, 0x42}));
}

TEST_F(HLClientTest, AccessMessageAddsItsBits) {
    uint16_t id = 0;
    TestClient c = listed("guest", "g", &id);
    struct Case {
        bool extra;
        Bytes bits;
    } cases[] = {
        {false, {0x60, 0x60, 0x0C, 0xA0, 0, 0, 0, 0}},
        {true, {0x7F, 0xE0, 0x0C, 0xAD, 0, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        f.onServer([&](HLServer& s) { s.findUser(id)->sendAccess(k.extra); });
        auto t = c.waitFor(TranUserAccess);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->integer(FieldUserId), id);
        EXPECT_EQ(bytesOf(fieldBytes(*t, FieldUserAccess)), k.bits);
    }
}

TEST_F(HLClientTest, NamesAndListEntries) {
    uint16_t id = 0;
    TestClient c = listed("guest", "Bob", &id);
    f.onServer([&](HLServer& s) {
        HLClient& client = *s.findUser(id);
        OnlineUser& user = client.user();
        user.account.name = "Bob";
        user.iconId = 0x0102;
        // Id, icon 0x0102 as 1 2, two zero bytes, name length 3, the name and two closing zero
        // bytes make 13. The replace puts the real id over the first two.
        EXPECT_EQ(client.userListEntry(),
                  std::string("\0\1\1\2\0\0\0\3Bob\0\0", 13)
                      .replace(0, 2, std::string{char(id >> 8), char(id & 0xFF)}));
        // The right alone chooses which name counts. An empty choice becomes "unnamed" and never
        // falls back to the other name, as the last row shows.
        struct Case {
            bool anyName;
            const char* nickname;
            const char* accountName;
            const char* shown;
        } cases[] = {{true, "nick", "Acct", "nick"},
                     {false, "nick", "Acct", "Acct"},
                     {true, "", "Acct", "unnamed"},
                     {false, "nick", "", "unnamed"}};
        for (const auto& k : cases) {
            user.account.access.set(AnyName, k.anyName);
            user.nickname = k.nickname;
            user.account.name = k.accountName;
            EXPECT_EQ(client.displayName(), k.shown);
        }
        EXPECT_EQ(wrapNotice("x"), "\r               << x >>");
    });
}

// The housekeeping runs about every 20 seconds; with an idle time of one minute the mark comes
// within 60 to 80 seconds, and the next counted transaction clears it.
TEST(HLClientSlow, IdleUsersAreMarkedAwayAndComeBack) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.idleTime = 60; });
    TestClient watcher = f.connect();
    uint16_t watcherId = f.lastUserId();
    // The admin account is exempt from the flood rule, so the watcher may send keep-alives as fast
    // as the loop below turns.
    f.listUser(watcherId, "admin", "w");
    TestClient sleeper = f.connect();
    uint16_t sleeperId = f.lastUserId();
    f.listUser(sleeperId, "guest", "s");

    // The watcher stays active so that only the sleeper goes idle.
    std::optional<ReceivedTransaction> away;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!away && std::chrono::steady_clock::now() < deadline) {
        watcher.send(HLPacket(TranKeepAlive, 1));
        // Waits up to 5 seconds for the first transaction, then drains until 100 ms pass in
        // silence, so replies to the watcher's own keep-alives do not pile up.
        for (auto t = watcher.readTransaction(5000); t; t = watcher.readTransaction(100)) {
            if (!t->isReply() && t->id() == TranUserChanged && t->integer(FieldUserId) == sleeperId)
                away = t;
        }
    }
    ASSERT_TRUE(away);
    EXPECT_EQ(away->integer(FieldUserFlags), Away);
    EXPECT_EQ(fieldBytes(*away, FieldUserName), "s");

    sleeper.send(HLPacket(TranKeepAlive, 2));
    auto back = watcher.waitFor(TranUserChanged, 3000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->integer(FieldUserId), sleeperId);
    EXPECT_EQ(back->integer(FieldUserFlags), 0u);
}

} // namespace
