/*
 * Runs private messages and broadcasts through a live server and compares what arrives byte for
 * byte. The fixture starts a server for each test; clients send requests, deliveries are read at
 * the receivers and the reply at the sender. Server state that a test cannot reach with a request,
 * such as login times, is changed through onServer. Expected packets go through the same encoder
 * as the requests, and spells of silence check that nothing else was sent.
 */
#include "accounts/AccessBits.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The field list of a transaction as it travels (count and fields, no header).
Bytes dataPart(const Bytes& encoded) {
    // The header is left out, so a match says nothing about type or error code, and tests check
    // those separately. The input must hold at least kHeaderSize bytes, or the range starts past
    // its end.
    return Bytes(encoded.begin() + HLPacket::kHeaderSize, encoded.end());
}
Bytes dataPart(const HLPacket& expected) {
    return dataPart(TestClient::encode(expected));
}

Bytes replyBytes(const HLPacket& request) {
    return TestClient::encode(HLPacket::makeReply(request, 0));
}

Bytes errorBytes(const HLPacket& request, int textId) {
    HLPacket reply = HLPacket::makeReply(request, 1);
    reply.addTextField(FieldErrorText, MessageTable::text(textId));
    return TestClient::encode(reply);
}

// A request from a real client: the recipient, the text and whatever else the client adds.
HLPacket message(uint16_t to, const std::string& text, uint32_t task = 3) {
    HLPacket request(TranSendMessage, task);
    request.addIntField(FieldUserId, to, 2);
    request.addTextField(FieldData, text);
    return request;
}

// Everything a client receives until the server closes it (or two seconds pass).
std::vector<ReceivedTransaction> readUntilClosed(TestClient& client) {
    std::vector<ReceivedTransaction> received;
    // The limit of 2000 starts anew with each read, so a server that keeps sending holds the loop
    // for longer. An empty result ends it and does not tell a closed connection from a silent one.
    while (auto t = client.readTransaction(2000))
        received.push_back(std::move(*t));
    return received;
}

class MessagesTest : public ::testing::Test {
protected:
    ServerFixture f;

    void SetUp() override {
        f.start([](ServerConfig& c) { c.maxClientPerAddr = 100; });
    }

    void createAccount(const std::string& login, std::initializer_list<unsigned> bits) {
        f.createAccount(login, bits);
    }

    void changeUser(uint16_t id, const std::function<void(OnlineUser&)>& change) {
        // The lookup and the change both run inside onServer, so no pointer to the client leaves
        // the call. The ASSERT returns from the lambda alone: with an unknown id the test is
        // marked failed but goes on with the user unchanged.
        f.onServer([&](HLServer& s) {
            HLClient* client = s.findUser(id);
            ASSERT_NE(client, nullptr);
            change(client->user());
        });
    }
};

TEST_F(MessagesTest, DeliversSenderThenTheRequestFieldsInOrder) {
    uint16_t senderId = 0;
    uint16_t bobId = 0;
    TestClient sender = f.connectListed("admin", "boss", &senderId);
    TestClient bob = f.connectListed("guest", "bob", &bobId);

    // Client texts are bytes: nothing in them is a format or a character set.
    const std::string text = std::string("100% %s%n \xFF\x82\xA0 ", 12) + '\0' + "end";
    HLPacket request(TranSendMessage, 41);
    request.addIntField(FieldOptions, 1, 2);
    request.addTextField(FieldData, text);
    request.addTextField(FieldUserName, "spoofed name");
    request.addIntField(FieldUserId, bobId, 2);
    request.addTextField(214, "quoted reply");
    ASSERT_TRUE(sender.send(request));

    auto delivered = bob.readTransaction();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->packet.typeWord(), TranServerMessage);
    EXPECT_EQ(delivered->packet.errorCode(), 0u);
    // The sender's id and name lead and come from the server, so "spoofed name" is gone. What is
    // left of the request, without its name and recipient, keeps its order: options, text, 214.
    HLPacket expected(TranServerMessage);
    expected.addIntField(FieldUserId, senderId, 2);
    expected.addTextField(FieldUserName, "boss");
    expected.addIntField(FieldOptions, 1, 2);
    expected.addTextField(FieldData, text);
    expected.addTextField(214, "quoted reply");
    EXPECT_EQ(dataPart(delivered->bytes), dataPart(expected));

    auto reply = sender.readTransaction();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, replyBytes(request));
    // No second copy may go to the sender. The wait on bob can be shorter because the first one
    // already gave stray traffic time to arrive.
    EXPECT_TRUE(sender.quietFor(200));
    EXPECT_TRUE(bob.quietFor(50));
}

TEST_F(MessagesTest, ReachesOneselfAndLoggedInUsersNotYetListed) {
    uint16_t senderId = 0;
    TestClient sender = f.connectListed("admin", "boss", &senderId);
    TestClient pending = f.connect();
    uint16_t pendingId = f.lastUserId();
    f.onServer([&](HLServer& s) {
        // back() is taken as the newest connection, so nobody else may connect between f.connect()
        // and this call. The account is loaded by hand because this client sends no login of its
        // own.
        OnlineUser& user = s.clients().back()->user();
        user.account.login = "guest";
        ASSERT_TRUE(s.dataBase().loadAccount(user.account, false));
        user.loggedIn = true; // logged in, but not listed until it sends its user info
    });

    struct Case {
        const char* what;
        uint16_t to;
        TestClient* receiver;
    } cases[] = {{"to oneself", senderId, &sender}, {"to an unlisted user", pendingId, &pending}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HLPacket request = message(c.to, c.what);
        ASSERT_TRUE(sender.send(request));
        auto delivered = c.receiver->readTransaction();
        ASSERT_TRUE(delivered);
        HLPacket expected(TranServerMessage);
        expected.addIntField(FieldUserId, senderId, 2);
        expected.addTextField(FieldUserName, "boss");
        expected.addTextField(FieldData, c.what);
        EXPECT_EQ(delivered->packet.typeWord(), TranServerMessage);
        EXPECT_EQ(dataPart(delivered->bytes), dataPart(expected));
        // Delivery comes before the reply, also when both go to the same connection.
        auto reply = sender.waitFor(0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, replyBytes(request));
    }
}

// Four causes get one answer, text 106, so a sender without the right learns no more than one who
// names an unknown id.
TEST_F(MessagesTest, RefusalsAnswerUserNotFound) {
    createAccount("mute", {ReadChat, SendChat}); // no SendMessage
    uint16_t bobId = 0;
    TestClient admin = f.connectListed("admin", "boss");
    TestClient mute = f.connectListed("mute", "mute");
    TestClient bob = f.connectListed("guest", "bob", &bobId);
    TestClient stranger = f.connect(); // connected, never logged in
    uint16_t strangerId = f.lastUserId();

    HLPacket noRecipient(TranSendMessage, 9);
    noRecipient.addTextField(FieldData, "to nobody");
    struct Case {
        const char* what;
        TestClient* sender;
        HLPacket request;
    } cases[] = {
        {"sender without SendMessage", &mute, message(bobId, "hi")},
        {"unknown user id", &admin, message(999, "hi")},
        {"user that has not logged in", &admin, message(strangerId, "hi")},
        {"no recipient field", &admin, noRecipient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.sender->send(c.request));
        auto reply = c.sender->readTransaction();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, errorBytes(c.request, 106));
    }
    EXPECT_TRUE(bob.quietFor(200));
    EXPECT_TRUE(stranger.quietFor(50));
}

TEST_F(MessagesTest, GuestsThatBehaveLikeBotsAreBanned) {
    createAccount("carol", {SendMessage});
    // A guest is banned for one of two reasons: a login, its own or the recipient's, that has just
    // happened, or a phrase in the text. Phrases match by case, so "message delivered by" bans and
    // "Message Delivered By" passes. carol shows that none of this applies to another account.
    struct Case {
        const char* what;
        const char* login;
        bool senderJustLoggedIn;
        bool recipientJustLoggedIn;
        std::string text;
        bool banned;
    } cases[] = {
        {"ordinary guest message", "guest", false, false, "hello", false},
        {"guest right after its login", "guest", true, false, "hello", true},
        {"guest right after the recipient's login", "guest", false, true, "hello", true},
        {"relay footer", "guest", false, false, "hi\r-- message delivered by relay", true},
        {"quoted auto reply", "guest", false, false, "> this message was sent by x", true},
        {"self-declared bot", "guest", false, false, "I am a bot", true},
        {"relay text in other capitals", "guest", false, false, "Message Delivered By", false},
        {"registered user doing all of it", "carol", true, true, "I am a bot", false},
    };
    int source = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each sender comes from its own address, so one ban does not shut out the next.
        std::string address = "127.0.0." + std::to_string(source++);
        uint16_t senderId = 0;
        uint16_t recipientId = 0;
        TestClient sender = f.connectListed(c.login, "sender", &senderId, address.c_str());
        TestClient recipient = f.connectListed("admin", "boss", &recipientId);
        time_t now = std::time(nullptr);
        changeUser(senderId, [&](OnlineUser& u) {
            u.account.access.set(SendMessage); // guests lack it by default
            // The real login was moments ago, so without this even the ordinary cases would count
            // as fresh. A login 0 seconds back counts as just happened and one 10 seconds back
            // does not; the exact limit between them is not tested.
            u.loginTime = c.senderJustLoggedIn ? now : now - 10;
        });
        changeUser(recipientId,
                   [&](OnlineUser& u) { u.loginTime = c.recipientJustLoggedIn ? now : now - 10; });

        HLPacket request = message(recipientId, c.text);
        ASSERT_TRUE(sender.send(request));
        if (!c.banned) {
            auto delivered = recipient.waitFor(TranServerMessage);
            ASSERT_TRUE(delivered);
            EXPECT_EQ(delivered->text(FieldData), c.text);
            auto reply = sender.readTransaction();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->bytes, replyBytes(request));
            continue;
        }
        // No reply before the connection closes, and nothing delivered.
        for (const ReceivedTransaction& t : readUntilClosed(sender))
            EXPECT_FALSE(t.isReply());
        EXPECT_FALSE(sender.readTransaction(100));
        // The recipient, logged in as admin, learns of the ban through chat. An absent text field
        // becomes "", where the search finds nothing and the check fails.
        auto notice = recipient.waitFor(TranChatMessage);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->text(FieldData).value_or("").find("being a bot"), std::string::npos);
        // Reads on until 200 pass without traffic, so a message delivered late would still be
        // caught.
        while (auto t = recipient.readTransaction(200))
            EXPECT_NE(t->id(), TranServerMessage);
        bool banned = false;
        f.onServer(
            [&](HLServer& s) { banned = s.dataBase().isBanned(address, std::time(nullptr)); });
        EXPECT_TRUE(banned);
    }
}

TEST_F(MessagesTest, BroadcastsReachEveryListedClientButTheSender) {
    TestClient admin = f.connectListed("admin", "boss");
    TestClient guest = f.connectListed("guest", "gina");
    TestClient other = f.connectListed("guest", "otto");
    TestClient pending = f.connect(); // not listed: never receives broadcasts

    HLPacket withoutText(TranBroadcast, 12);
    // An empty receivers list means that nobody may get the text. The guest without Broadcast
    // still gets the plain success reply, so silence at the others is the sole sign of the
    // refusal.
    struct Case {
        const char* what;
        TestClient* sender;
        std::vector<TestClient*> receivers;
        HLPacket request;
        std::string delivered; // the text the receivers get
    } cases[] = {
        {"with Broadcast", &admin, {&guest, &other}, HLPacket(TranBroadcast, 10), "all\rhands %s"},
        {"without text", &admin, {&guest, &other}, withoutText, ""},
        {"without Broadcast", &guest, {}, HLPacket(TranBroadcast, 11), "ignored"},
    };
    // The table holds these packets without fields, so the texts are added by index: a new row put
    // before them shifts 0 and 2. withoutText stays bare, yet its receivers must get a data field
    // holding an empty string.
    cases[0].request.addTextField(FieldData, "all\rhands %s");
    cases[2].request.addTextField(FieldData, "ignored");
    std::vector<TestClient*> everybody = {&admin, &guest, &other, &pending};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.sender->send(c.request));
        auto reply = c.sender->readTransaction();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, replyBytes(c.request));
        HLPacket expected(TranBroadcast);
        expected.addTextField(FieldData, c.delivered);
        for (TestClient* receiver : c.receivers) {
            auto got = receiver->readTransaction();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->packet.typeWord(), TranBroadcast);
            EXPECT_EQ(dataPart(got->bytes), dataPart(expected));
        }
        // Runs after the expected deliveries were read, so whatever still arrives is one too many,
        // including the sender's own broadcast coming back. admin waits 200 and the other three 20
        // each, as stray traffic had the first wait to show up.
        for (TestClient* client : everybody)
            EXPECT_TRUE(client->quietFor(client == everybody.front() ? 200 : 20));
    }
}

} // namespace
