// Clients of 1.5 and later wait for an answer to every request; older ones get exactly the
// bytes they always got. The mode is chosen at login from the version the client sends.
#include "accounts/AccessBits.h"
#include "protocol/HLProtocol.h"
#include "server/handlers/Bans.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr uint16_t kCurrentClient = 190;

struct Version {
    uint32_t value;
    unsigned width; // bytes of field 160
};

class ModernClientTest : public ::testing::Test {
protected:
    std::unique_ptr<ServerFixture> fx = std::make_unique<ServerFixture>();

    // A fresh server, for each case of a table.
    void renew() {
        fx.reset(); // the old one first: a fixture owns the lookup resolver while it lives
        fx = std::make_unique<ServerFixture>();
    }

    void start(uint8_t modernClients = 1, uint32_t floodCount = 10) {
        fx->start([&](ServerConfig& c) {
            c.modernClients = modernClients;
            c.floodCount = floodCount;
        });
        fx->createAccount("op", {DisconnectUser, SendChat, ReadChat, CannotBeDisconnected}, "pw");
        fx->createAccount("mute", {ReadChat}, "pw");
    }

    // Logs in (guest unless login is given) with field 160 as given (none: no field), and
    // returns the reply.
    std::optional<ReceivedTransaction> logIn(TestClient& c, std::optional<Version> version,
                                             const std::string& nickname = "n",
                                             const std::optional<std::string>& login = {}) {
        HLPacket request(TranLogin, 1);
        if (login) {
            request.addTextField(FieldUserLogin, *login, true);
            request.addTextField(FieldUserPassword, "pw", true);
        }
        if (!nickname.empty())
            request.addTextField(FieldUserName, nickname);
        request.addIntField(FieldUserIcon, 128, 2);
        if (version)
            request.addIntField(FieldVersion, version->value, version->width);
        if (!c.send(request))
            return std::nullopt;
        return c.waitFor(0);
    }

    // The reply to task, or none when nothing comes within the time.
    std::optional<ReceivedTransaction> answerTo(TestClient& c, uint32_t task, int ms = 1000) {
        auto t = c.waitFor(0, ms);
        if (t && t->packet.taskNumber() != task)
            ADD_FAILURE() << "a reply to task " << t->packet.taskNumber() << ", not " << task;
        return t;
    }
};

std::string versionBytes(const ReceivedTransaction& reply) {
    for (HLField field : reply.packet)
        if (field.id() == FieldVersion)
            return std::string(reinterpret_cast<const char*>(field.data()), field.length());
    return "<none>";
}

TEST_F(ModernClientTest, OldClientsGetTodaysBytes) {
    struct Case {
        const char* what;
        std::optional<Version> version;
        uint8_t modernClients;
    } cases[] = {
        {"no version", std::nullopt, 1},
        {"123 in four bytes", Version{123, 4}, 1},
        {"1.5, which sends 15", Version{15, 2}, 1},
        {"149", Version{149, 2}, 1},
        {"a current client while modern_clients is 0", Version{kCurrentClient, 2}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start(k.modernClients);
        TestClient c = fx->connect();
        auto reply = logIn(c, k.version);
        ASSERT_TRUE(reply);
        EXPECT_EQ(versionBytes(*reply), std::string("\0\0\0\x7B", 4));
        auto access = c.waitFor(TranUserAccess);
        ASSERT_TRUE(access);
        EXPECT_EQ(access->packet.taskNumber(), 0u) << "server-started tasks count from 0";

        // Requests the old protocol drops stay without an answer.
        for (uint16_t id : {uint16_t{370}, uint16_t{TranAgreed}, uint16_t{TranLogin}}) {
            ASSERT_TRUE(c.send(HLPacket(id, 5)));
            EXPECT_TRUE(c.quietFor(150)) << id;
        }
        // Two error replies where the old protocol sends two.
        TestClient mute = fx->connect("127.0.0.2");
        ASSERT_TRUE(logIn(mute, k.version, "m", std::string("mute")));
        HLPacket folder(TranNewFolder, 6);
        folder.addTextField(FieldFileName, "x");
        ASSERT_TRUE(mute.send(folder));
        auto first = mute.waitFor(0);
        auto second = mute.waitFor(0);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->text(FieldErrorText), "Task Error");
    }
}

TEST_F(ModernClientTest, ModernClientsGetOneAnswerToEveryRequestThatExpectsOne) {
    start();
    TestClient c = fx->connect();
    auto reply = logIn(c, Version{kCurrentClient, 2});
    ASSERT_TRUE(reply);
    EXPECT_EQ(versionBytes(*reply), std::string("\0\xBE", 2)) << "the width these clients read";
    auto access = c.waitFor(TranUserAccess);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->packet.taskNumber(), 1u) << "task 0 means none to these clients";

    struct Case {
        const char* what;
        uint16_t id;
        std::string text;
    } cases[] = {
        {"chat history, not built", 700, "Not supported"},
        {"an id nobody handles", 499, "Not supported"},
        {"a second login", TranLogin, "You are not allowed to do that."},
    };
    uint32_t task = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(HLPacket(k.id, ++task)));
        auto answer = answerTo(c, task);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->packet.errorCode(), 1u);
        EXPECT_EQ(answer->text(FieldErrorText), k.text);
        EXPECT_TRUE(c.quietFor(100)) << "one answer only";
    }

    TestClient mute = fx->connect("127.0.0.2");
    ASSERT_TRUE(logIn(mute, Version{kCurrentClient, 2}, "m", std::string("mute")));
    ASSERT_TRUE(mute.waitFor(TranShowAgreement)); // the last of the login
    // A chat line expects no reply, also when it is refused.
    HLPacket chat(TranChatSend, 20);
    chat.addTextField(FieldData, "hello");
    ASSERT_TRUE(mute.send(chat));
    EXPECT_TRUE(mute.quietFor(200));
    // A refusal the old protocol answers twice is answered once.
    HLPacket folder(TranNewFolder, 21);
    folder.addTextField(FieldFileName, "x");
    ASSERT_TRUE(mute.send(folder));
    auto refused = answerTo(mute, 21);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->packet.errorCode(), 1u);
    EXPECT_TRUE(mute.quietFor(200));
    // A listing answered from a worker is answered once, and not refused meanwhile.
    ASSERT_TRUE(mute.send(HLPacket(TranGetFileList, 22)));
    auto listing = answerTo(mute, 22);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->packet.errorCode(), 0u);
    EXPECT_TRUE(mute.quietFor(200));
}

TEST_F(ModernClientTest, TheAgreementAnswerListsTheUserLikeAChangeOfInformation) {
    start();
    TestClient watcher = fx->connect("127.0.0.2");
    ASSERT_TRUE(logIn(watcher, Version{kCurrentClient, 2}, "w"));
    ASSERT_TRUE(watcher.waitFor(TranUserAccess));

    TestClient c = fx->connect();
    uint16_t id = fx->lastUserId();
    ASSERT_TRUE(logIn(c, Version{kCurrentClient, 2}, "")); // no name yet: not listed
    ASSERT_TRUE(c.waitFor(TranUserAccess));
    HLPacket agreed(TranAgreed, 30);
    agreed.addTextField(FieldUserName, "newcomer");
    agreed.addIntField(FieldUserIcon, 7, 2);
    agreed.addIntField(FieldOptions, 3, 2);
    agreed.addTextField(FieldAutomaticResponse, "away for lunch");
    ASSERT_TRUE(c.send(agreed));
    auto reply = answerTo(c, 30);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    EXPECT_EQ(reply->bytes.size(), HLPacket::kHeaderSize + 2) << "an empty reply";

    auto changed = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->text(FieldUserName), "newcomer");
    EXPECT_EQ(changed->integer(FieldUserIcon), 7u);
    fx->onServer([&](HLServer& s) {
        const OnlineUser& user = s.findUser(id)->user();
        EXPECT_TRUE(user.listed());
        EXPECT_EQ(user.options, 3u);
        EXPECT_EQ(user.autoResponse, "away for lunch");
    });
    EXPECT_NE(fx->log("connect.log").find("newcomer"), std::string::npos);

    // An administrator's name is refused through the agreement as through a change of name.
    TestClient op = fx->connect("127.0.0.3");
    ASSERT_TRUE(logIn(op, Version{kCurrentClient, 2}, "o", std::string("op"))); // shown as "op"
    ASSERT_TRUE(op.waitFor(TranUserAccess));
    TestClient thief = fx->connect("127.0.0.4");
    ASSERT_TRUE(logIn(thief, Version{kCurrentClient, 2}, ""));
    ASSERT_TRUE(thief.waitFor(TranUserAccess));
    HLPacket stolen(TranAgreed, 31);
    stolen.addTextField(FieldUserName, "op");
    ASSERT_TRUE(thief.send(stolen));
    EXPECT_TRUE(thief.waitClosed());
    EXPECT_NE(fx->log("varnel.log").find("stealing an admin's name"), std::string::npos);
}

TEST_F(ModernClientTest, ListingBurstsAreNoFloodForModernClients) {
    struct Case {
        const char* what;
        std::optional<Version> version;
        uint32_t floodCount;
        bool cutOff;
    } cases[] = {
        {"modern client", Version{kCurrentClient, 2}, 10, false},
        {"old client", Version{123, 2}, 10, true},
        {"old client, no flood rule", Version{123, 2}, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start(1, k.floodCount);
        TestClient c = fx->connect();
        ASSERT_TRUE(logIn(c, k.version));
        for (uint32_t task = 100; task < 115; ++task)
            ASSERT_TRUE(c.send(HLPacket(TranGetFileList, task)) || k.cutOff);
        // Still there: a keep-alive is answered.
        bool answered = c.send(HLPacket(TranKeepAlive, 200)) && [&] {
            for (;;) {
                auto t = c.waitFor(0);
                if (!t)
                    return false;
                if (t->packet.taskNumber() == 200)
                    return true;
            }
        }();
        EXPECT_EQ(answered, !k.cutOff);
    }
}

// A burst of listings, all in one write, is answered once per request: at most a few wait on
// the workers at a time, and the others are refused, never queued without end.
TEST_F(ModernClientTest, AListingBurstIsAnsweredOncePerRequest) {
    start();
    TestClient c = fx->connect();
    ASSERT_TRUE(logIn(c, Version{kCurrentClient, 2}));
    std::vector<uint8_t> burst;
    for (uint32_t task = 1000; task < 1100; ++task) {
        std::vector<uint8_t> one = TestClient::encode(HLPacket(TranGetFileList, task));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.sendRaw(burst));
    std::map<uint32_t, int> answers;
    while (answers.size() < 100) {
        auto t = c.waitFor(0);
        ASSERT_TRUE(t) << answers.size() << " answered";
        ++answers[t->packet.taskNumber()];
        if (t->packet.errorCode() != 0) {
            EXPECT_EQ(t->text(FieldErrorText), "Too many folder listings at once.");
        }
    }
    for (const auto& [task, count] : answers) {
        EXPECT_GE(task, 1000u);
        EXPECT_EQ(count, 1) << task;
    }
    EXPECT_TRUE(c.quietFor(200));
}

} // namespace
