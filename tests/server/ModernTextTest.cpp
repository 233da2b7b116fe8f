// Modern clients get every text in UTF-8 and send UTF-8 or MacRoman; old clients keep the
// CP932 bytes. What a modern user types reaches other modern clients as typed.
#include "accounts/AccessBits.h"
#include "accounts/HLDataBase.h"
#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

// Versions handed to login. With UTF-8 switched on, the tests expect 123 to get CP932 and 190 to
// get UTF-8.
constexpr uint16_t kOld = 123;
constexpr uint16_t kModern = 190;

// 山田 and こんにちは in both forms.
const std::string kNameCP932 = "\x8E\x52\x93\x63";
// Six bytes here against four in CP932, so any length sent beside the name, and any padding
// counted in bytes, differs between the two forms.
const std::string kNameUtf8 = "\xE5\xB1\xB1\xE7\x94\xB0";
// Five characters, two bytes apiece: ten bytes, against fifteen in UTF-8.
const std::string kHelloCP932 = "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
const std::string kHelloUtf8 = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";

// The prefix of a chat line from name: right-aligned in 11 bytes.
std::string from(const std::string& name) {
    // Precondition: name has at most 11 bytes, because the unsigned subtraction would wrap round
    // to a huge count. Padding counts bytes, not characters: the 6-byte UTF-8 name gets 1 + 5
    // spaces, its 4-byte CP932 form 1 + 7. The result is 15 bytes either way, without the carriage
    // return that stands before it in a chat line.
    return " " + std::string(11 - name.size(), ' ') + name + ":  ";
}

// A test calls start, then logIn for its clients, then sends from one client and compares the
// exact bytes another receives. Expectations are written as byte escapes so that neither the
// compiler's nor the editor's character set can affect them.
class ModernTextTest : public ::testing::Test {
protected:
    ServerFixture fx;

    // Must run before logIn, which uses the account made here. The setting is put into the
    // configuration as the server starts; false makes modern clients get the CP932 bytes too.
    void start(bool utf8 = true) {
        fx.start([&](ServerConfig& c) { c.modernTextUtf8 = utf8; });
        fx.createAccount("talk", {AnyName, ReadChat, SendChat, SendMessage}, "pw");
    }

    TestClient logIn(const std::string& nickname, uint16_t version) {
        // Leaves the client connected. Tests that need the user's id read fx.lastUserId() straight
        // after this call, before the next login replaces it.
        TestClient c = fx.connect();
        auto reply = c.login(nickname, std::string("talk"), "pw", version);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a client. After a failed login the test therefore carries on, and
        // the nickname in the message tells which login it was.
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0) << nickname;
        return c;
    }

    static void chat(TestClient& c, const std::string& text) {
        HLPacket line(TranChatSend, 50);
        line.addTextField(FieldData, text);
        // A failed ASSERT leaves this helper but not the calling test, which then fails at its
        // next lineSeen.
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
        // Replies are awaited as type 0, whatever the request was, so an earlier reply that is
        // still unread could be taken for this one.
        auto reply = c.waitFor(0);
        if (!reply)
            return std::nullopt;
        for (HLField field : reply->packet) {
            // The name's length sits in bytes 6 and 7 and the name starts at byte 8, so a shorter
            // entry cannot be read.
            if (field.id() != FieldUserListEntry || field.length() < 8)
                continue;
            const auto* d = field.data();
            // High byte first: 00 06 gives 6, the size of the UTF-8 name used above.
            size_t length = d[6] << 8 | d[7];
            std::string shown(reinterpret_cast<const char*>(d + 8), length);
            // Compares the bytes exactly, so a name in the wrong form or with a wrong length
            // counts as not listed. An empty result therefore also covers a failed send and a
            // missing reply.
            if (shown == name)
                return shown;
        }
        return std::nullopt;
    }
};

TEST_F(ModernTextTest, JapaneseNameAndChatReachModernClientsAsUtf8) {
    start();
    // The modern client logs in first, so that it is there to be told of the old client's arrival.
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn(kNameCP932, kOld);
    // 301: the name arrives converted, with its length.
    auto joined = modern.waitFor(TranUserChanged);
    ASSERT_TRUE(joined);
    // text() gives an optional, so a missing field compares unequal instead of being read.
    EXPECT_EQ(joined->text(FieldUserName), kNameUtf8);
    EXPECT_EQ(listedName(modern, kNameUtf8), kNameUtf8);
    EXPECT_EQ(listedName(old, kNameCP932), kNameCP932);

    chat(old, kHelloCP932);
    // The padding is worked out on the converted name: 山田 is six bytes here and gets five spaces
    // of padding, where the CP932 line below gets seven.
    EXPECT_EQ(lineSeen(modern), "\r" + from(kNameUtf8) + kHelloUtf8);
    // The sender gets its own line back, in its own form.
    EXPECT_EQ(lineSeen(old), "\r" + from(kNameCP932) + kHelloCP932);
}

TEST_F(ModernTextTest, ModernTextReachesModernClientsAsTypedAndOldOnesAsCP932) {
    start();
    // "café" with an emoji, and a name with one: CP932 holds neither the accent nor the emoji.
    const std::string name = "Zo\xC3\xAB";
    // The é has two bytes and the emoji four, yet the old client must see one question mark for
    // each: replacement goes by character, not by byte.
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80\nok";
    TestClient sender = logIn(name, kModern);
    TestClient modern = logIn("m", kModern);
    // Read before the next login, which makes lastUserId() return the old client's id.
    const uint16_t modernId = fx.lastUserId();
    TestClient old = logIn("o", kOld);
    const uint16_t oldId = fx.lastUserId();

    chat(sender, text);
    // The line feed becomes a new line, as old clients expect, with the name in front.
    EXPECT_EQ(lineSeen(modern),
              "\r" + from(name) + "caf\xC3\xA9 \xF0\x9F\x98\x80\r" + from(name) + "ok");
    // The two names are padded separately: "Zo?" gets eight spaces where the UTF-8 name gets
    // seven.
    EXPECT_EQ(lineSeen(old), "\r" + from("Zo?") + "caf? ?\r" + from("Zo?") + "ok");

    struct Case {
        TestClient* recipient;
        uint16_t userId;
        std::string name;
        std::string text;
    };
    // A private message turns the line feed into a carriage return as chat does, but puts no name
    // in front of the second line. The name travels in a field of its own.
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
        // ASSERT, because the lines below dereference the message.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->text(FieldUserName), c.name);
        EXPECT_EQ(got->text(FieldData), c.text);
    }
}

TEST_F(ModernTextTest, TextThatIsNotUtf8IsReadAsMacRoman) {
    start();
    TestClient sender = logIn("s", kModern);
    TestClient modern = logIn("m", kModern);
    // 8E can only continue a character in UTF-8, and none has begun here, so the text is not valid
    // UTF-8 and is read as MacRoman: 8E becomes C3 A9 and A5 becomes E2 80 A2. The space also ends
    // the first hex escape, which would otherwise take in further hex digits.
    chat(sender, "caf\x8E \xA5"); // é and a bullet in MacRoman
    EXPECT_EQ(lineSeen(modern), "\r" + from("s") + "caf\xC3\xA9 \xE2\x80\xA2");
}

TEST_F(ModernTextTest, LongLinesAreCutBetweenCharacters) {
    start();
    // Four characters of three bytes, 12 in all: one byte more than the name column of a chat
    // line. In CP932 they take eight bytes and fit.
    TestClient sender = logIn("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE", kModern);
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn("o", kOld);
    // Kanji past the longest chat text, with line breaks that push the line past its buffer.
    std::string text;
    // Line breaks fall at i = 149, 299, 449, 599 and 749, leaving 795 kanji. That makes 2390 bytes
    // in UTF-8 and 1595 in CP932, before the name is put in front of each new line.
    for (int i = 0; i < 800; ++i)
        text += i % 150 == 149 ? "\n" : "\xE6\x97\xA5";
    chat(sender, text);
    for (TestClient* c : {&modern, &old}) {
        std::string line = lineSeen(*c);
        // Kanji take three bytes in UTF-8 and two in CP932.
        EXPECT_GT(line.size(), c == &modern ? 2100u : 1400u);
        // The lower bounds above both stand for 700 kanji, 2100 / 3 and 1400 / 2, so a cut that
        // comes far too early fails as well. This upper bound holds for both forms.
        EXPECT_LE(line.size(), 2109u);
        if (c == &modern) {
            // A cut inside a kanji would leave one or two of its three bytes and make the line
            // invalid.
            EXPECT_TRUE(isValidUtf8(line));
            // The 12-byte name is cut to the whole characters that fit its 11 bytes.
            EXPECT_EQ(line.substr(0, 16), "\r   \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E:  ");
        } else {
            // EF BF BD is U+FFFD, the replacement character. Finding none after conversion shows
            // that no half of a two-byte kanji was left behind.
            EXPECT_EQ(cp932ToUtf8(line).find("\xEF\xBF\xBD"), std::string::npos);
        }
    }
}

// A name far past what the user list holds (the field may carry 64 KiB, before any password
// is checked) is cut to the whole characters that fit, at once: the loop has other work.
TEST_F(ModernTextTest, AHugeNameIsCutAtOnce) {
    start();
    std::string huge;
    // Stops at exactly 65000 bytes, 32500 times é, which still fits a field whose length is given
    // in 16 bits.
    while (huge.size() + 2 <= 65000)
        huge += "\xC3\xA9"; // é: "?" in CP932
    // The measured time takes in the connection and the whole login, not the cut alone.
    const auto began = std::chrono::steady_clock::now();
    TestClient sender = logIn(huge, kModern);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    std::string kept;
    // 31 characters, 62 bytes in UTF-8. The old client below must list the same 31 characters, as
    // 31 question marks of one byte each.
    for (int i = 0; i < 31; ++i)
        kept += "\xC3\xA9";
    EXPECT_EQ(listedName(sender, kept), kept);
    TestClient old = logIn("o", kOld);
    EXPECT_EQ(listedName(old, std::string(31, '?')), std::string(31, '?'));
}

TEST_F(ModernTextTest, AnswersForAModernUserArriveInTheSendersFormOnce) {
    // The target types its name and response in UTF-8. Both must reach a modern sender unchanged
    // and an old one converted a single time.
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
    // Raised before each request, so that no two requests in this test share a task number.
    uint32_t task = 80;
    // 4 turns on the automatic response and 1 the refusal of private messages.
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
            // The answer carries the target's id, so the sender sees it as coming from the user it
            // wrote to.
            EXPECT_EQ(answer->integer(FieldUserId), targetId);
            EXPECT_EQ(answer->text(FieldUserName), c.name);
            // The refusal has the name inside its text as well, so it must be converted there too,
            // not just in the name field.
            EXPECT_EQ(answer->text(FieldData),
                      options == 4 ? c.response : c.name + " does not accept private messages.");
        }
    }
}

TEST_F(ModernTextTest, PassedOnTextsAndInvitationsArriveInTheReceiversForm) {
    start();
    const std::string name = "Zo\xC3\xAB"; // CP932 has no ë
    TestClient sender = logIn(name, kModern);
    const uint16_t senderId = fx.lastUserId();
    TestClient modern = logIn("m", kModern);
    const uint16_t modernId = fx.lastUserId();
    TestClient old = logIn("o", kOld);
    const uint16_t oldId = fx.lastUserId();
    struct Receiver {
        TestClient* client;
        uint16_t userId;
        std::string name;  // the sender's
        std::string quote; // a quote with an accent
        std::string hello; // a CP932 quote from the old client
    };
    // CP932 lacks both accents, so "Zo?" and "caf?" reach the old client, while the modern one
    // gets the UTF-8 as typed.
    const Receiver receivers[] = {
        {&modern, modernId, name, "caf\xC3\xA9", kHelloUtf8},
        {&old, oldId, "Zo?", "caf?", kHelloCP932},
    };
    uint32_t task = 100;
    for (const Receiver& r : receivers) {
        SCOPED_TRACE(r.name);
        // A private message's quote.
        HLPacket message(TranSendMessage, ++task);
        message.addIntField(FieldUserId, r.userId, 2);
        message.addTextField(FieldData, "hi");
        message.addTextField(FieldQuotedMessage, "caf\xC3\xA9");
        ASSERT_TRUE(sender.send(message));
        auto got = r.client->waitFor(TranServerMessage);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text(FieldQuotedMessage), r.quote);
        // Takes the message's reply out of the way. The invitation's reply is awaited as type 0 as
        // well and could otherwise be confused with it.
        ASSERT_TRUE(sender.waitFor(0));
        // An invitation names the inviter; the inviter's own reply names it as typed.
        HLPacket invite(TranInviteNewChat, ++task);
        invite.addIntField(FieldUserId, r.userId, 2);
        ASSERT_TRUE(sender.send(invite));
        auto created = sender.waitFor(0);
        ASSERT_TRUE(created);
        // The same in both rounds: the form of this name depends on who reads the reply, not on
        // who was invited.
        EXPECT_EQ(created->text(FieldUserName), name);
        auto invitation = r.client->waitFor(TranInviteToChat);
        ASSERT_TRUE(invitation);
        EXPECT_EQ(invitation->text(FieldUserName), r.name);
        EXPECT_EQ(invitation->integer(FieldUserId), senderId);
    }
    // The opposite direction: an old client's CP932 quote, sent without any message text, must be
    // UTF-8 when the modern client gets it.
    HLPacket quoteFromOld(TranSendMessage, ++task);
    quoteFromOld.addIntField(FieldUserId, modernId, 2);
    quoteFromOld.addTextField(FieldQuotedMessage, kHelloCP932);
    ASSERT_TRUE(old.send(quoteFromOld));
    auto got = modern.waitFor(TranServerMessage);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(FieldQuotedMessage), kHelloUtf8);

    // The automatic response a modern client sets travels in 301 in each form.
    HLPacket info(TranSetUserInfo, ++task);
    info.addTextField(FieldUserName, name);
    info.addIntField(FieldOptions, 4, 2);
    info.addTextField(FieldAutomaticResponse, kHelloUtf8);
    ASSERT_TRUE(sender.send(info));
    // One change, two forms: the old client gets a question mark for the ë in the name, but the
    // response whole, since CP932 has all its characters.
    for (const Receiver& r : receivers) {
        auto changed = r.client->waitFor(TranUserChanged);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->text(FieldUserName), r.name);
        EXPECT_EQ(changed->text(FieldAutomaticResponse),
                  r.client == &modern ? kHelloUtf8 : kHelloCP932);
    }
}

TEST_F(ModernTextTest, RefusalsAndUserInformationNameTheUserAsItTypedItsName) {
    start();
    const std::string name = "Zo\xC3\xAB";
    TestClient target = logIn(name, kModern);
    const uint16_t targetId = fx.lastUserId();
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn("o", kOld);
    HLPacket info(TranSetUserInfo, 90);
    info.addTextField(FieldUserName, name);
    info.addIntField(FieldOptions, 2, 2); // refuses private chat
    ASSERT_TRUE(target.send(info));
    for (TestClient* c : {&target, &modern, &old})
        ASSERT_TRUE(c->waitFor(TranUserChanged));
    // Both pairs must have the same type for the list to compile, hence the explicit std::string
    // around "Zo?".
    for (auto [inviter, shown] : {std::pair{&modern, name}, std::pair{&old, std::string("Zo?")}}) {
        HLPacket invite(TranInviteNewChat, 91);
        invite.addIntField(FieldUserId, targetId, 2);
        ASSERT_TRUE(inviter->send(invite));
        auto notice = inviter->waitFor(TranServerMessage);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->text(FieldUserName), shown);
        // The name stands both in its own field and at the start of the text, and the two must
        // agree for the inviter.
        EXPECT_EQ(notice->text(FieldData), shown + " does not accept private chat invitations.");
        HLPacket info(TranGetUserInfo, 92);
        info.addIntField(FieldUserId, targetId, 2);
        ASSERT_TRUE(inviter->send(info));
        auto reply = inviter->waitFor(0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text(FieldUserName), shown);
    }
}

TEST_F(ModernTextTest, AccountListNamesArriveInUtf8AndLoginsAsStored) {
    // Started without touching the configuration, so this test relies on UTF-8 being the default
    // for modern clients.
    fx.start();
    fx.createAccount("keeper", {ModifyAccount}, "pw");
    // Stores the account directly in the server's database with a CP932 name, so the listing has
    // to convert it for the modern client.
    fx.onServer([](HLServer& s) {
        Account account;
        account.login = "yamada";
        account.name = kNameCP932;
        ASSERT_EQ(s.dataBase().createAccount(account), StoreResult::Written);
    });
    // The same stored account is listed for both versions; what differs is the name expected, not
    // the login.
    for (auto [version, expected] : {std::pair{kModern, kNameUtf8}, std::pair{kOld, kNameCP932}}) {
        SCOPED_TRACE(version);
        TestClient c = fx.connect();
        ASSERT_TRUE(c.login("k", std::string("keeper"), "pw", version));
        ASSERT_TRUE(c.send(HLPacket(TranListAccounts, 5)));
        auto reply = c.waitFor(0);
        ASSERT_TRUE(reply);
        std::optional<std::string> shown;
        for (HLField field : reply->packet) {
            HLObjectList record;
            // Accounts come as FieldData fields, each holding a nested list of fields of its own.
            if (field.id() != FieldData || !field.decodeNested(record))
                continue;
            auto login = record.lastField(FieldUserLogin);
            // The login travels with its bits inverted, so 'y' (79) appears as 86. The cast is
            // needed because ~ works on int and gives a negative number no byte can equal. Length
            // alone would not do: "keeper" has six letters too.
            if (login && login->length() == 6 && login->data()[0] == static_cast<uint8_t>(~'y'))
                shown = record.lastField(FieldUserName)->fieldText();
        }
        // If the account was not found, shown is still empty and the comparison fails.
        EXPECT_EQ(shown, expected);
    }
}

// An administrator's kick is told to each administrator with both names in its own form.
TEST_F(ModernTextTest, AKickNoticeNamesBothUsersInTheReadersForm) {
    start();
    // Both administrators need an account that may disconnect users, so they log in by hand; logIn
    // uses "talk".
    fx.createAccount("op", {AnyName, ReadChat, DisconnectUser}, "pw");
    TestClient modern = fx.connect();
    // The escapes end where they should because t is not a hex digit.
    auto reply = modern.login("\xC3\xA9t\xC3\xA9", std::string("op"), "pw", kModern); // été
    ASSERT_TRUE(reply && reply->packet.errorCode() == 0);
    TestClient old = fx.connect();
    reply = old.login("op-old", std::string("op"), "pw", kOld);
    ASSERT_TRUE(reply && reply->packet.errorCode() == 0);
    // The one who kicks typed UTF-8 and the one kicked CP932, so a single notice needs converting
    // in both directions.
    TestClient target = logIn(kNameCP932, kOld);
    uint16_t targetId = fx.lastUserId();

    HLPacket kick(TranDisconnectUser, 70);
    kick.addIntField(FieldUserId, targetId, 2);
    ASSERT_TRUE(modern.send(kick));
    const std::string modernSees = lineSeen(modern);
    EXPECT_NE(modernSees.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << modernSees;
    EXPECT_NE(modernSees.find(kNameUtf8), std::string::npos) << modernSees;
    const std::string oldSees = lineSeen(old);
    // The notice is searched for the names and not compared whole, so its wording can change
    // without breaking this test. Each é turns into one question mark.
    EXPECT_NE(oldSees.find("?t?"), std::string::npos) << oldSees;
    EXPECT_NE(oldSees.find(kNameCP932), std::string::npos) << oldSees;
}

TEST_F(ModernTextTest, Cp932SettingSendsModernClientsTheRawBytes) {
    start(false);
    TestClient modern = logIn("m", kModern);
    TestClient old = logIn(kNameCP932, kOld);
    chat(old, kHelloCP932);
    // With the setting off the name is padded as its four CP932 bytes, seven spaces, for the
    // modern client too.
    EXPECT_EQ(lineSeen(modern), "\r" + from(kNameCP932) + kHelloCP932);
}

} // namespace
