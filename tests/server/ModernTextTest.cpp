// Modern clients get every text in UTF-8 and send UTF-8 or MacRoman; old clients keep the
// CP932 bytes. What a modern user types reaches other modern clients as typed.
#include "accounts/AccessBits.h"
#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr uint16_t kOld = 123;
constexpr uint16_t kModern = 190;

// 山田 and こんにちは in both forms.
const std::string kNameCP932 = "\x8E\x52\x93\x63";
const std::string kNameUtf8 = "\xE5\xB1\xB1\xE7\x94\xB0";
const std::string kHelloCP932 = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
const std::string kHelloUtf8 = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";

// The prefix of a chat line from name: right-aligned in 11 bytes.
std::string from(const std::string& name) {
    return " " + std::string(11 - name.size(), ' ') + name + ":  ";
}

class ModernTextTest : public ::testing::Test {
protected:
    ServerFixture fx;

    void start(bool utf8 = true) {
        fx.start([&](ServerConfig& c) { c.modernTextUtf8 = utf8; });
        fx.createAccount("talk", {AnyName, ReadChat, SendChat, SendMessage}, "pw");
    }

    TestClient logIn(const std::string& nickname, uint16_t version) {
        TestClient c = fx.connect();
        auto reply = c.login(nickname, std::string("talk"), "pw", version);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0) << nickname;
        return c;
    }

    static void chat(TestClient& c, const std::string& text) {
        HLPacket line(TranChatSend, 50);
        line.addTextField(FieldData, text);
        ASSERT_TRUE(c.send(line));
    }

    static std::string lineSeen(TestClient& c) {
        auto t = c.waitFor(TranChatMessage);
        return t ? t->text(FieldData).value_or("<none>") : "<nothing>";
    }

    // The name in the user-list entry of the user called by the given bytes, as c lists it.
    static std::optional<std::string> listedName(TestClient& c, const std::string& name) {
        HLPacket request(TranGetUserList, 60);
        if (!c.send(request))
            return std::nullopt;
        auto reply = c.waitFor(0);
        if (!reply)
            return std::nullopt;
        for (HLField field : reply->packet) {
            if (field.id() != FieldUserListEntry || field.length() < 8)
                continue;
            const auto* d = field.data();
            size_t length = d[6] << 8 | d[7];
            std::string shown(reinterpret_cast<const char*>(d + 8), length);
            if (shown == name)
                return shown;
        }
        return std::nullopt;
    }
};

TEST_F(ModernTextTest, JapaneseNameAndChatReachModernClientsAsUtf8) {
    start();
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn(kNameCP932, kOld);
    // 301: the name arrives converted, with its length.
    auto joined = modern.waitFor(TranUserChanged);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->text(FieldUserName), kNameUtf8);
    EXPECT_EQ(listedName(modern, kNameUtf8), kNameUtf8);
    EXPECT_EQ(listedName(old, kNameCP932), kNameCP932);

    chat(old, kHelloCP932);
    EXPECT_EQ(lineSeen(modern), "\r" + from(kNameUtf8) + kHelloUtf8);
    EXPECT_EQ(lineSeen(old), "\r" + from(kNameCP932) + kHelloCP932);
}

TEST_F(ModernTextTest, ModernTextReachesModernClientsAsTypedAndOldOnesAsCP932) {
    start();
    // "café" with an emoji, and a name with one: CP932 holds neither the accent nor the emoji.
    const std::string name = "Zo\xC3\xAB";
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80\nok";
    TestClient sender = logIn(name, kModern);
    TestClient modern = logIn("m", kModern);
    const uint16_t modernId = fx.lastUserId();
    TestClient old = logIn("o", kOld);
    const uint16_t oldId = fx.lastUserId();

    chat(sender, text);
    // The line feed becomes a new line, as old clients expect, with the name in front.
    EXPECT_EQ(lineSeen(modern),
              "\r" + from(name) + "caf\xC3\xA9 \xF0\x9F\x98\x80\r" + from(name) + "ok");
    EXPECT_EQ(lineSeen(old), "\r" + from("Zo?") + "caf? ?\r" + from("Zo?") + "ok");

    struct Case {
        TestClient* recipient;
        uint16_t userId;
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {&modern, modernId, name, "caf\xC3\xA9 \xF0\x9F\x98\x80\rok"},
        {&old, oldId, "Zo?", "caf? ?\rok"},
    };
    for (const Case& c : cases) {
        HLPacket message(TranSendMessage, 70);
        message.addIntField(FieldUserId, c.userId, 2);
        message.addTextField(FieldData, text);
        ASSERT_TRUE(sender.send(message));
        auto got = c.recipient->waitFor(TranServerMessage);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->text(FieldUserName), c.name);
        EXPECT_EQ(got->text(FieldData), c.text);
    }
}

TEST_F(ModernTextTest, TextThatIsNotUtf8IsReadAsMacRoman) {
    start();
    TestClient sender = logIn("s", kModern);
    TestClient modern = logIn("m", kModern);
    chat(sender, "caf\x8E \xA5"); // é and a bullet in MacRoman
    EXPECT_EQ(lineSeen(modern), "\r" + from("s") + "caf\xC3\xA9 \xE2\x80\xA2");
}

TEST_F(ModernTextTest, LongLinesAreCutBetweenCharacters) {
    start();
    TestClient sender = logIn("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE", kModern);
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn("o", kOld);
    // Kanji past the longest chat text, with line breaks that push the line past its buffer.
    std::string text;
    for (int i = 0; i < 800; ++i)
        text += i % 150 == 149 ? "\n" : "\xE6\x97\xA5";
    chat(sender, text);
    for (TestClient* c : {&modern, &old}) {
        std::string line = lineSeen(*c);
        // Kanji take three bytes in UTF-8 and two in CP932.
        EXPECT_GT(line.size(), c == &modern ? 2100u : 1400u);
        EXPECT_LE(line.size(), 2109u);
        if (c == &modern) {
            EXPECT_TRUE(isValidUtf8(line));
            // The 12-byte name is cut to the whole characters that fit its 11 bytes.
            EXPECT_EQ(line.substr(0, 16), "\r   \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E:  ");
        } else {
            EXPECT_EQ(cp932ToUtf8(line).find("\xEF\xBF\xBD"), std::string::npos);
        }
    }
}

TEST_F(ModernTextTest, AnswersForAModernUserArriveInTheSendersFormOnce) {
    start();
    TestClient target = logIn(kNameUtf8, kModern);
    const uint16_t targetId = fx.lastUserId();
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn("o", kOld);

    // The target's automatic response, then its refusal, as a modern client sets them.
    auto setOptions = [&](uint16_t options, uint32_t task) {
        HLPacket info(TranSetUserInfo, task);
        info.addTextField(FieldUserName, kNameUtf8);
        info.addIntField(FieldOptions, options, 2);
        info.addTextField(FieldAutomaticResponse, kHelloUtf8);
        ASSERT_TRUE(target.send(info));
        for (TestClient* c : {&target, &modern, &old})
            ASSERT_TRUE(c->waitFor(TranUserChanged));
    };
    struct Case {
        TestClient* sender;
        std::string name;
        std::string response;
    };
    const Case cases[] = {
        {&modern, kNameUtf8, kHelloUtf8},
        {&old, kNameCP932, kHelloCP932},
    };
    uint32_t task = 80;
    for (uint16_t options : {4, 1}) {
        setOptions(options, ++task);
        for (const Case& c : cases) {
            SCOPED_TRACE("options " + std::to_string(options) + " to " + c.name);
            HLPacket message(TranSendMessage, ++task);
            message.addIntField(FieldUserId, targetId, 2);
            message.addTextField(FieldData, "hi");
            ASSERT_TRUE(c.sender->send(message));
            auto answer = c.sender->waitFor(TranServerMessage);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->integer(FieldUserId), targetId);
            EXPECT_EQ(answer->text(FieldUserName), c.name);
            EXPECT_EQ(answer->text(FieldData),
                      options == 4 ? c.response : c.name + " does not accept private messages.");
        }
    }
}

TEST_F(ModernTextTest, Cp932SettingSendsModernClientsTheRawBytes) {
    start(false);
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn(kNameCP932, kOld);
    chat(old, kHelloCP932);
    EXPECT_EQ(lineSeen(modern), "\r" + from(kNameCP932) + kHelloCP932);
}

} // namespace
