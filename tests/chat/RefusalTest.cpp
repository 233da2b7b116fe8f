// Modern clients may refuse private messages and private chat, or answer messages with an
// automatic response; the server answers for them. Old clients set no options.
#include "accounts/AccessBits.h"
#include "chat/AutoReplyMemory.h"
#include "protocol/HLProtocol.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kModern = 190;
constexpr uint16_t kOld = 123;

// Everything that arrives before the reply to a user-list request sent now: the server has
// sent all it owed this client by then.
std::vector<ReceivedTransaction> drain(TestClient& c) {
    static uint32_t probe = 1000;
    uint32_t task = ++probe;
    std::vector<ReceivedTransaction> received;
    if (!c.send(HLPacket(TranGetUserList, task)))
        return received;
    while (auto t = c.readTransaction()) {
        if (t->isReply() && t->packet.taskNumber() == task)
            break;
        received.push_back(std::move(*t));
    }
    return received;
}

// The TranServerMessage among received, if there is exactly one; fails on more.
std::optional<ReceivedTransaction> onlyMessage(const std::vector<ReceivedTransaction>& received) {
    std::optional<ReceivedTransaction> found;
    for (const auto& t : received)
        if (t.id() == TranServerMessage) {
            EXPECT_FALSE(found) << "a second message";
            found = t;
        }
    return found;
}

// The flags word of the user-list entry of userId in a TranGetUserList reply.
std::optional<uint16_t> listedFlags(const ReceivedTransaction& reply, uint16_t userId) {
    for (HLField field : reply.packet) {
        if (field.id() != FieldUserListEntry || field.length() < 8)
            continue;
        const uint8_t* d = field.data();
        if (((d[0] << 8) | d[1]) == userId)
            return static_cast<uint16_t>((d[4] << 8) | d[5]);
    }
    return std::nullopt;
}

HLPacket setUserInfo(const std::string& name, uint16_t options, const std::string& response,
                     uint16_t id = TranSetUserInfo, uint32_t task = 2) {
    HLPacket request(id, task);
    request.addTextField(FieldUserName, name);
    request.addIntField(FieldUserIcon, 128, 2);
    request.addIntField(FieldOptions, options, 2);
    if (!response.empty())
        request.addTextField(FieldAutomaticResponse, response);
    return request;
}

HLPacket message(uint16_t to, const std::string& text, uint32_t task) {
    HLPacket request(TranSendMessage, task);
    request.addIntField(FieldUserId, to, 2);
    request.addIntField(FieldOptions, 1, 4);
    request.addTextField(FieldData, text);
    return request;
}

class RefusalTest : public ::testing::Test {
protected:
    ServerFixture fx;

    void start() {
        fx.start([](ServerConfig& c) {
            c.maxClientPerAddr = 100;
            c.floodCount = 0; // the target changes its options faster than a person would
        });
        fx.createAccount("talker", {SendMessage, ReadChat, SendChat, OpenChat, AnyName}, "pw");
    }

    // A logged-in client of that version; its user id in id.
    TestClient logIn(const std::string& name, uint16_t version, uint16_t& id) {
        TestClient c = fx.connect();
        id = fx.lastUserId();
        EXPECT_TRUE(c.login(name, std::string("talker"), "pw", version));
        drain(c);
        return c;
    }

    // Sets the options as a current client does after login, and waits until they are in.
    void setOptions(TestClient& c, const std::string& name, uint16_t options,
                    const std::string& response) {
        ASSERT_TRUE(c.send(setUserInfo(name, options, response)));
        EXPECT_TRUE(c.waitFor(TranUserChanged)); // its own change comes back to it as well
    }
};

TEST_F(RefusalTest, TheServerAnswersForTheTargetAsItsOptionsSay) {
    start();
    uint16_t targetId = 0;
    TestClient target = logIn("alice", kModern, targetId);
    const std::string kAway = "Back soon";
    struct Case {
        uint16_t options;
        bool refusesMessages, refusesChat, autoResponse;
    } cases[] = {
        {0, false, false, false}, {1, true, false, false}, {2, false, true, false},
        {4, false, false, true},  {5, true, false, false}, {6, false, true, true},
        {7, true, true, false},
    };
    uint32_t task = 10;
    for (const Case& k : cases) {
        for (uint16_t senderVersion : {kOld, kModern}) {
            SCOPED_TRACE("options " + std::to_string(k.options) + ", sender version " +
                         std::to_string(senderVersion));
            setOptions(target, "alice", k.options, kAway);
            // A fresh sender each time: the automatic response goes once to each sender.
            uint16_t senderId = 0;
            TestClient sender = logIn("bob", senderVersion, senderId);
            drain(target);

            // A private message.
            ASSERT_TRUE(sender.send(message(targetId, "hi", ++task)));
            auto atSender = drain(sender); // first: its reply shows the request was handled
            auto atTarget = drain(target);
            EXPECT_EQ(onlyMessage(atTarget).has_value(), !k.refusesMessages);
            ASSERT_FALSE(atSender.empty());
            const ReceivedTransaction& reply = atSender.front();
            EXPECT_TRUE(reply.isReply());
            EXPECT_EQ(reply.packet.taskNumber(), task);
            EXPECT_EQ(reply.packet.errorCode(), 0u);
            EXPECT_EQ(reply.bytes.size(), HLPacket::kHeaderSize + 2) << "an empty reply";
            auto answer = onlyMessage(atSender);
            ASSERT_EQ(answer.has_value(), k.refusesMessages || k.autoResponse);
            if (answer) {
                EXPECT_EQ(answer->integer(FieldUserId), targetId);
                EXPECT_EQ(answer->text(FieldUserName), "alice");
                EXPECT_EQ(answer->integer(FieldOptions), k.refusesMessages ? 1u : 4u);
                EXPECT_EQ(answer->text(FieldData),
                          k.refusesMessages ? "alice does not accept private messages." : kAway);
            }

            // An invitation into a new room, then into the room the sender is in.
            HLPacket invite(TranInviteNewChat, ++task);
            invite.addIntField(FieldUserId, targetId, 2);
            ASSERT_TRUE(sender.send(invite));
            auto created = sender.waitFor(0);
            ASSERT_TRUE(created);
            EXPECT_EQ(created->packet.errorCode(), 0u) << "the room is made all the same";
            auto chatId = created->integer(FieldChatId);
            ASSERT_TRUE(chatId);
            HLPacket again(TranInviteToChat, ++task);
            again.addIntField(FieldUserId, targetId, 2);
            again.addIntField(FieldChatId, *chatId, 4);
            ASSERT_TRUE(sender.send(again));
            atSender = drain(sender);
            atTarget = drain(target);
            int invitations = 0;
            for (const auto& t : atTarget)
                invitations += t.id() == TranInviteToChat;
            EXPECT_EQ(invitations, k.refusesChat ? 0 : 2);
            int notices = 0;
            for (const auto& t : atSender) {
                if (t.id() != TranServerMessage)
                    continue;
                ++notices;
                EXPECT_EQ(t.integer(FieldUserId), targetId);
                EXPECT_EQ(t.text(FieldUserName), "alice");
                EXPECT_EQ(t.integer(FieldOptions), 2u);
                EXPECT_EQ(t.text(FieldData), "alice does not accept private chat invitations.");
            }
            EXPECT_EQ(notices, k.refusesChat ? 2 : 0);
        }
    }
}

TEST_F(RefusalTest, RefusalsShowAsFlagsToOldAndModernObservers) {
    start();
    uint16_t oldId = 0, modernId = 0, targetId = 0, oldTargetId = 0;
    TestClient oldObserver = logIn("old", kOld, oldId);
    TestClient modernObserver = logIn("new", kModern, modernId);
    TestClient target = logIn("alice", kModern, targetId);
    drain(oldObserver);
    drain(modernObserver);

    struct Case {
        const char* what;
        uint16_t request; // TranAgreed or TranSetUserInfo
        uint16_t options;
        uint16_t flags;
    } cases[] = {
        {"both refusals from the agreement", TranAgreed, 3, 0x000C},
        {"messages only, with a response", TranSetUserInfo, 5, 0x0004},
        {"chat only", TranSetUserInfo, 2, 0x0008},
        {"a response alone is no flag", TranSetUserInfo, 4, 0x0000},
        {"all cleared", TranSetUserInfo, 0, 0x0000},
    };
    uint32_t task = 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(target.send(setUserInfo("alice", k.options, "later", k.request, ++task)));
        for (TestClient* observer : {&oldObserver, &modernObserver}) {
            auto changed = observer->waitFor(TranUserChanged);
            ASSERT_TRUE(changed);
            EXPECT_EQ(changed->integer(FieldUserId), targetId);
            EXPECT_EQ(changed->integer(FieldUserFlags), k.flags);
            ASSERT_TRUE(observer->send(HLPacket(TranGetUserList, ++task)));
            auto list = observer->waitFor(0);
            ASSERT_TRUE(list);
            EXPECT_EQ(listedFlags(*list, targetId), k.flags);
        }
        drain(target);
    }

    // An old client's own options change nothing: it refuses by itself, as it always did.
    TestClient oldTarget = logIn("carol", kOld, oldTargetId);
    drain(modernObserver);
    ASSERT_TRUE(oldTarget.send(setUserInfo("carol", 7, "gone")));
    auto changed = modernObserver.waitFor(TranUserChanged);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->integer(FieldUserFlags), 0u);
    ASSERT_TRUE(modernObserver.send(message(oldTargetId, "hi", ++task)));
    EXPECT_FALSE(onlyMessage(drain(modernObserver))) << "no answer for it";
    EXPECT_TRUE(onlyMessage(drain(oldTarget))) << "delivered";
}

TEST_F(RefusalTest, TheAutomaticResponseGoesToEachSenderOncePerInterval) {
    HLServer::ServiceSettings settings;
    settings.autoReplyInterval = 400ms;
    HLServer::setServiceSettingsForTesting(settings);
    start();
    HLServer::setServiceSettingsForTesting({});
    uint16_t targetId = 0, firstId = 0, secondId = 0;
    TestClient target = logIn("alice", kModern, targetId);
    setOptions(target, "alice", 4, "Back soon");
    TestClient first = logIn("bob", kOld, firstId);
    TestClient second = logIn("eve", kModern, secondId);

    auto responses = [&](TestClient& sender, uint32_t task) {
        EXPECT_TRUE(sender.send(message(targetId, "ping", task)));
        bool answered = onlyMessage(drain(sender)).has_value();
        EXPECT_TRUE(onlyMessage(drain(target))) << "every message is delivered";
        return answered;
    };
    EXPECT_TRUE(responses(first, 30));
    EXPECT_FALSE(responses(first, 31)) << "not twice within the interval";
    EXPECT_TRUE(responses(second, 32)) << "another sender has its own turn";
    EXPECT_FALSE(responses(second, 33));
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(responses(first, 34)) << "again once the interval has passed";
}

TEST(AutoReplyMemoryTest, RemembersABoundedNumberOfSenders) {
    using std::chrono::milliseconds;
    AutoReplyMemory memory;
    auto t0 = AutoReplyMemory::Clock::time_point{};
    for (uint64_t sender = 1; sender <= AutoReplyMemory::kMaxSenders; ++sender)
        EXPECT_TRUE(memory.take(sender, t0 + milliseconds(sender)));
    // Full of senders answered within the minute: a new one waits rather than an old one
    // getting a second response.
    EXPECT_FALSE(memory.take(1000, t0 + 100ms));
    EXPECT_FALSE(memory.take(1, t0 + 100ms));
    // The first sender's minute is over: its place goes to whoever asks first.
    auto afterFirst = t0 + AutoReplyMemory::kInterval + 1ms;
    EXPECT_TRUE(memory.take(1000, afterFirst));
    EXPECT_FALSE(memory.take(1, afterFirst));
    EXPECT_TRUE(memory.take(1, afterFirst + 1ms));
}

} // namespace
