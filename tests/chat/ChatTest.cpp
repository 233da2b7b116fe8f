/*
 * Exercises chat from two sides: the first tests call formatChatLine and toCarriageReturns
 * directly on tables of cases, and the rest run a server through ServerFixture and talk to it over
 * client connections. In those, field lists become requests, and the transactions that come back
 * are compared byte for byte with ones built by the same helpers. State that no client sees is
 * read or changed by lambdas run through onServer. Connections are not ordered against each other,
 * so a test waits for a reply or a notice on one before it relies on the effect from another.
 */
#include "chat/ChatLine.h"
#include "chat/ChatRooms.h"
#include "storage/TextFile.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Line formatting

std::string repeated(const std::string& s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

// The normal prefix is one space, the name right-aligned in 11 bytes, then a colon and two spaces:
// alice gets 1 + 6 spaces, so 7 + 5 + 3 = 15 bytes. Longer names are cut to 11 bytes there, while
// the action form keeps the whole name and pads nothing. Every carriage return in the text starts
// another prefixed line, even when nothing follows it.
TEST(ChatLineTest, FormatsNormalAndActionLines) {
    const std::string alice = "       alice:  "; // the normal prefix for alice, 15 bytes
    struct Case {
        const char* name;
        std::string text;
        uint32_t options;
        std::string line;
        // One more than the number of carriage returns in the text, so an empty text is one line
        // and "a\r" is two.
        unsigned lines;
    } cases[] = {
        {"alice", "hi", 0, "\r" + alice + "hi", 1},
        {"alice", "a\rb", 0, "\r" + alice + "a\r" + alice + "b", 2},
        {"alice", "a\r", 0, "\r" + alice + "a\r" + alice, 2},
        {"alice", "", 0, "\r" + alice, 1},
        {"alice", "hi", 2, "\r" + alice + "hi", 1}, // only 1 is an action
        {"abcdefghijklmnop", "hi", 0, "\r abcdefghijk:  hi", 1},
        {"abcdefghijk", "hi", 0, "\r abcdefghijk:  hi", 1},
        {"", "hi", 0, "\r            :  hi", 1},
        {"abcdefghijklmnop", "waves", 1, "\r *** abcdefghijklmnop waves", 1},
        {"bob", "a\rb\r\rc", 1, "\r *** bob a\r *** bob b\r *** bob \r *** bob c", 4},
        // The name pads and cuts by bytes: a two-byte character counts twice.
        {"\x82\xA0\x82\xA2", "x", 0, "\r        \x82\xA0\x82\xA2:  x", 1},
        // Formats in client bytes are only bytes.
        {"%s%n", "%s%n%d", 0, "\r        %s%n:  %s%n%d", 1},
    };
    for (const auto& c : cases) {
        FormattedLine line = formatChatLine(c.name, c.text, c.options);
        EXPECT_EQ(line.text, c.line) << c.name << " / " << c.text;
        EXPECT_EQ(line.lines, c.lines) << c.name << " / " << c.text;
    }
}

// The limit covers the whole result, leading carriage return and prefixes included. For bob that
// is 1 + 15 = 16 bytes before the text, leaving 2109 - 16 = 2093. In the last case 201 lines of 16
// bytes would need 3216; 131 of them fill 2096, and the cut falls 13 bytes into the next prefix.
TEST(ChatLineTest, LinesAreCutAt2109Bytes) {
    const std::string bob = "         bob:  ";
    struct Case {
        std::string text;
        std::string line;
        unsigned lines;
    } cases[] = {
        // 16 bytes before the text: 2093 text bytes fill the line exactly.
        {std::string(2093, 'x'), "\r" + bob + std::string(2093, 'x'), 1},
        {std::string(2094, 'x'), "\r" + bob + std::string(2093, 'x'), 1},
        // Prefixes count towards the cut, and lines past it still count.
        {std::string(200, '\r'), repeated("\r" + bob, 201).substr(0, 2109), 201},
    };
    for (const auto& c : cases) {
        FormattedLine line = formatChatLine("bob", c.text, 0);
        EXPECT_EQ(line.text.size(), c.line.size());
        EXPECT_EQ(line.text, c.line);
        EXPECT_EQ(line.lines, c.lines);
    }
    // The action prefix for bob is 10 bytes with its carriage return, so 2099 of the 3000 text
    // bytes fit.
    FormattedLine action = formatChatLine("bob", std::string(3000, 'y'), 1);
    EXPECT_EQ(action.text, "\r *** bob " + std::string(2099, 'y'));
}

TEST(ChatLineTest, NulEndsNameAndText) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs in the strings; passed as plain C strings they would
    // end there before formatChatLine saw them. The ten carriage returns after the NUL must not
    // count, so lines stays 1.
    FormattedLine line = formatChatLine("al\0ice"s, "hi\0\r\r\r\r\r\r\r\r\r\r"s, 0);
    EXPECT_EQ(line.text, "\r          al:  hi");
    EXPECT_EQ(line.lines, 1u);
}

// A CR LF pair gives one carriage return and so does an LF without a CR before it, while a lone CR
// stays. In "\r\r\n" the first CR stands alone and only the second joins the LF, which makes two
// breaks, not three or one.
TEST(ChatLineTest, NormalisesLineEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\nb", "a\rb"}, {"a\nb", "a\rb"},         {"a\rb", "a\rb"},   {"\n\r\n", "\r\r"},
        {"\r\r\n", "\r\r"}, {"\n\n", "\r\r"},         {"x\r", "x\r"},     {"", ""},
        {"\n", "\r"},       {"a\r\n\r\nb", "a\r\rb"}, {"\r\n\n", "\r\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toCarriageReturns(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------------
// End to end

std::string u16(uint16_t v) {
    // High byte first, so 0xBEEF becomes BE EF. The braces build the string from a list of two
    // characters, so zero bytes count: u16(0) is two bytes long, not empty.
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
// The high half goes first, and the cast in the second call drops the upper 16 bits: 0xBEF0
// becomes 00 00 BE F0.
std::string u32(uint32_t v) {
    return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v));
}

// The value is already in wire form, with numbers run through u16 or u32 first. The string carries
// its own length, so zero bytes inside it survive.
struct Field {
    uint16_t id;
    std::string bytes;
};

// Fields are added in list order, and that order matters for expected transactions because the
// comparison is byte for byte. The default task of 0 does for requests whose reply is not checked
// and for server-started transactions, where matches ignores the number.
HLPacket transaction(uint32_t typeWord, const std::vector<Field>& fields, uint32_t task = 0) {
    HLPacket p(typeWord, task);
    for (const auto& f : fields)
        p.addField(f.id, f.bytes.size(), f.bytes.data());
    return p;
}

// Takes the request that was really sent, because matches does compare the task number of a reply.
HLPacket reply(const HLPacket& request, uint32_t errorCode, const std::vector<Field>& fields) {
    HLPacket p = HLPacket::makeReply(request, errorCode);
    for (const auto& f : fields)
        p.addField(f.id, f.bytes.size(), f.bytes.data());
    return p;
}

// An error reply has code 1 and exactly one field. The text is looked up in the message table, so
// the tests follow the table when its wording changes.
HLPacket errorReply(const HLPacket& request, int textId) {
    return reply(request, 1, {{FieldErrorText, MessageTable::text(textId)}});
}

// Makes failure messages readable: printable ASCII stays as it is and other bytes are written in
// hex, so a line's leading carriage return shows as \x0D.
std::string shown(const Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

// got is expected, byte for byte; only the task number of a transaction the server starts
// (it numbers them per connection) is not compared.
::testing::AssertionResult matches(const std::optional<ReceivedTransaction>& got,
                                   const HLPacket& expected) {
    if (!got)
        return ::testing::AssertionFailure() << "nothing arrived";
    Bytes want = TestClient::encode(expected);
    Bytes bytes = got->bytes;
    // Bytes 4 to 7 of the header hold the task number. Copying the expected ones over the received
    // ones takes them out of the comparison, and the size check keeps the copy inside a short
    // buffer. Replies skip this, so a reply to the wrong request fails.
    if (!got->isReply() && bytes.size() >= 8)
        std::copy(want.begin() + 4, want.begin() + 8, bytes.begin() + 4);
    if (bytes != want)
        return ::testing::AssertionFailure() << "got  " << shown(bytes) << "\nwant " << shown(want);
    return ::testing::AssertionSuccess();
}

// The next transaction c reads is expected.
::testing::AssertionResult receives(TestClient& c, const HLPacket& expected) {
    // Strict about order: an unexpected transaction that arrives first fails the match. Tests use
    // waitFor instead where something else may come in between.
    return matches(c.readTransaction(), expected);
}

// The size check avoids unsigned wrap-around for names longer than 11 bytes. Such names are not
// cut here as formatChatLine cuts them, so use this for names of up to 11 bytes only.
std::string normalLine(const std::string& name, const std::string& text) {
    return "\r " + std::string(name.size() < 11 ? 11 - name.size() : 0, ' ') + name + ":  " + text;
}

// A public line has no chat id field at all, and roomMessage puts one in front; that is how the
// two are told apart on the wire.
HLPacket chatMessage(const std::string& line, uint16_t senderId) {
    return transaction(TranChatMessage, {{FieldData, line}, {FieldUserId, u16(senderId)}});
}
HLPacket roomMessage(uint32_t chatId, const std::string& line, uint16_t senderId) {
    return transaction(
        TranChatMessage,
        {{FieldChatId, u32(chatId)}, {FieldData, line}, {FieldUserId, u16(senderId)}});
}

// The entry is four 16-bit numbers, the last being the name's length, then the name and two zero
// bytes: 8 + 5 + 2 = 15 bytes for alice.
std::string listEntry(uint16_t id, uint16_t icon, uint16_t flags, const std::string& name) {
    return u16(id) + u16(icon) + u16(flags) + u16(static_cast<uint16_t>(name.size())) + name +
           std::string(2, '\0');
}

// The first room of a server gets the first handle.
constexpr uint32_t kFirstChatId = 0xBEEF + 1;

// One connected user as the test sees it. The name and icon are those given to user(); changes
// made later through onUser do not reach them.
struct Peer {
    TestClient c;
    uint16_t id;
    std::string name;
    uint16_t icon;
};

// GoogleTest builds a new fixture for each test, so each starts its own server with no rooms and a
// fresh id counter. kFirstChatId depends on that.
class ChatTest : public ::testing::Test {
protected:
    ServerFixture f;

    void SetUp() override {
        // CreationLimits keeps twelve clients connected at once, so the per-address limit is
        // raised well beyond that, before the server takes any connection.
        f.start([](ServerConfig& c) { c.maxClientPerAddr = 100; });
    }

    // A listed user; guests and admin both show their nickname. admin cannot be disconnected,
    // so it may send as much as a test needs without tripping the flood rule.
    Peer user(const std::string& login, const std::string& nick, uint16_t icon = 0) {
        uint16_t id = 0;
        TestClient c = f.connectListed(login, nick, &id);
        // The icon is written straight into the server's user once it is listed, so replies and
        // notices built afterwards carry it. Zero leaves the user's icon as the login set it.
        if (icon != 0)
            onUser(id, [&](HLClient& client) { client.user().iconId = icon; });
        return Peer{std::move(c), id, nick, icon};
    }

    // An ASSERT inside a lambda leaves only that lambda: if the id names no user, the test is
    // marked failed and fn is skipped, but the caller carries on. Callers read their captured
    // locals right after this returns, so those keep their starting values in that case.
    void onUser(uint16_t id, const std::function<void(HLClient&)>& fn) {
        f.onServer([&](HLServer& s) {
            HLClient* client = s.findUser(id);
            ASSERT_NE(client, nullptr);
            fn(*client);
        });
    }

    // Returns once the server has handled everything p sent before (a keep-alive's reply
    // comes after them); transactions of different connections are not ordered otherwise.
    void sync(Peer& p) {
        // waitFor(0) picks a reply, and 99 is a task number no other request in these tests uses.
        // Read any earlier reply first, or it would be taken for this one and fail the check.
        p.c.send(HLPacket(TranKeepAlive, 99));
        auto r = p.c.waitFor(0);
        EXPECT_TRUE(r && r->packet.taskNumber() == 99);
    }

    size_t liveRooms() {
        size_t n = 0;
        f.onServer([&](HLServer& s) { n = s.chats().count(); });
        return n;
    }

    // Creates a room (optionally inviting someone) and returns its chat id from the reply.
    uint32_t createRoom(Peer& creator, uint16_t invitee = 0) {
        std::vector<Field> fields;
        if (invitee != 0)
            fields.push_back({FieldUserId, u16(invitee)});
        EXPECT_TRUE(creator.c.send(transaction(TranInviteNewChat, fields, 1)));
        auto r = creator.c.waitFor(0);
        EXPECT_TRUE(r && r->packet.errorCode() == 0);
        // The checks above do not stop the test, so a missing reply or a reply without a chat id
        // comes back as 0, an id that names no room.
        return r ? r->integer(FieldChatId).value_or(0) : 0;
    }
    void invite(Peer& from, Peer& to, uint32_t chatId) {
        from.c.send(
            transaction(TranInviteToChat, {{FieldUserId, u16(to.id)}, {FieldChatId, u32(chatId)}}));
        // The wait also orders the two connections: once the invitation has arrived, the server
        // has handled the request, and a join sent by the invited user cannot overtake it. The
        // inviter must be a member and the other must not, or nothing arrives here.
        EXPECT_TRUE(to.c.waitFor(TranInviteToChat));
    }
    // Joins and reads the reply and the joiner's own 117; the other members get a 117 too.
    void join(Peer& p, uint32_t chatId) {
        p.c.send(transaction(TranJoinChat, {{FieldChatId, u32(chatId)}}, 2));
        auto r = p.c.waitFor(0);
        EXPECT_TRUE(r && r->packet.errorCode() == 0);
        // Only the joiner's copy is read. Existing members still have theirs waiting and must read
        // it, as roomOf makes them do, before a strict receives on their connection.
        EXPECT_TRUE(p.c.waitFor(TranChatUserJoined));
    }
    // A room of creator with the others as members; each member reads its arrival notices.
    uint32_t roomOf(Peer& creator, std::vector<Peer*> others) {
        uint32_t chatId = createRoom(creator);
        std::vector<Peer*> members{&creator};
        for (Peer* p : others) {
            invite(creator, *p, chatId);
            join(*p, chatId);
            for (Peer* m : members)
                EXPECT_TRUE(m->c.waitFor(TranChatUserJoined));
            // Added after the inner loop because join has already read the newcomer's own notice.
            // With bob and then carol joining alice's room, alice reads two notices here and bob
            // one, so no arrival notice is left unread when roomOf returns.
            members.push_back(p);
        }
        return chatId;
    }

    // The text goes first and the extra fields follow. With no chat id among them the line goes to
    // the public chat.
    static HLPacket say(const std::string& text, std::vector<Field> more = {}) {
        more.insert(more.begin(), Field{FieldData, text});
        return transaction(TranChatSend, more);
    }
};

TEST_F(ChatTest, PublicLinesAreFormattedForEveryReader) {
    Peer watcher = user("guest", "watcher");
    // admin, because the last case sends 141 lines and a guest is disconnected at ten.
    Peer sender = user("admin", "x");
    const std::string bob = "         bob:  ";
    struct Case {
        const char* nick;
        std::string text;
        uint32_t options;
        std::string line;
    } cases[] = {
        {"alice", "hi", 0, "\r       alice:  hi"},
        {"abcdefghijklmnop", "hi", 0, "\r abcdefghijk:  hi"},
        {"abcdefghijklmnop", "waves", 1, "\r *** abcdefghijklmnop waves"},
        {"bob", "a\rb", 1, "\r *** bob a\r *** bob b"},
        {"bob", "a\r\nb\nc\r", 0, "\r" + bob + "a\r" + bob + "b\r" + bob + "c\r" + bob},
        // The text is cut to 2048 bytes before it is formatted ...
        {"bob", std::string(2048, 'y') + "TAIL", 0, "\r" + bob + std::string(2048, 'y')},
        // ... and the line with its prefixes at 2109.
        {"bob", std::string(140, '\r'), 0, repeated("\r" + bob, 141).substr(0, 2109)},
    };
    // The case with TAIL tells the two limits apart: 16 + 2048 + 4 = 2068 bytes would fit under
    // 2109, so only the earlier cut at 2048 can remove it. In the case with mixed line ends, three
    // breaks give four lines, the last a bare prefix.
    for (const auto& k : cases) {
        // The parentheses make a std::string first; without them the code would try to add two
        // character pointers and not compile.
        SCOPED_TRACE(k.nick + (" / " + k.text.substr(0, 20)));
        // Each case changes the nickname in the server's own user, so one connection serves them
        // all and the sender id stays the same.
        onUser(sender.id, [&](HLClient& c) { c.user().nickname = k.nick; });
        sender.c.send(say(k.text, {{FieldChatOptions, u16(static_cast<uint16_t>(k.options))}}));
        EXPECT_TRUE(receives(watcher.c, chatMessage(k.line, sender.id)));
        EXPECT_TRUE(receives(sender.c, chatMessage(k.line, sender.id)));
    }
}

TEST_F(ChatTest, LinesShowTheDisplayName) {
    Peer watcher = user("guest", "watcher");
    Peer sender = user("guest", "nick");
    struct Case {
        bool anyName;
        const char* shown;
    } cases[] = {{true, "nick"}, {false, "Guest"}};
    // Without AnyName the line shows the name Guest, although the nickname itself has not changed.
    for (const auto& k : cases) {
        onUser(sender.id, [&](HLClient& c) { c.user().account.access.set(AnyName, k.anyName); });
        sender.c.send(say("hi"));
        EXPECT_TRUE(receives(watcher.c, chatMessage(normalLine(k.shown, "hi"), sender.id)))
            << k.shown;
    }
}

TEST_F(ChatTest, TenLinesDisconnectTheSender) {
    Peer watcher = user("guest", "watcher");
    Peer sender = user("guest", "spam");
    // Starts as the opposite of what is expected, so the check fails if the value was never read.
    bool greeted = true;
    onUser(sender.id, [&](HLClient& c) { greeted = c.user().greeted; });
    EXPECT_FALSE(greeted);

    // CR LF pairs are one line break each: nine lines.
    std::string nine = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9";
    sender.c.send(say(nine));
    std::string p = "\r        spam:  ";
    std::string line =
        p + "1" + p + "2" + p + "3" + p + "4" + p + "5" + p + "6" + p + "7" + p + "8" + p + "9";
    EXPECT_TRUE(receives(watcher.c, chatMessage(line, sender.id)));
    EXPECT_TRUE(receives(sender.c, chatMessage(line, sender.id)));
    // The only thing spam has sent since the first look is an accepted chat line, and that is what
    // sets greeted.
    onUser(sender.id, [&](HLClient& c) { greeted = c.user().greeted; });
    EXPECT_TRUE(greeted);

    // Lone LFs break lines too: ten lines, and the line goes nowhere.
    sender.c.send(say("1\n2\n3\n4\n5\n6\n7\n8\n9\n10"));
    EXPECT_FALSE(sender.c.readTransaction()) << "the sender is closed without its line";
    // The notice and the departure may come in either order; no chat line comes first.
    auto notice = watcher.c.waitFor(TranChatMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(FieldData),
              "\r               << spam" + MessageTable::text(204) + " >>");
    // The notice has the line as its only field, so no sender id and no chat id.
    EXPECT_EQ(notice->packet.fieldCount(), 1u);

    // The same rule spares admin: eleven breaks give twelve lines, and they are still delivered.
    // The watcher uses waitFor because spam's departure may still be waiting ahead of the line.
    Peer admin = user("admin", "op");
    std::string twelve = repeated("x\r", 11) + "x";
    admin.c.send(say(twelve));
    auto got = watcher.c.waitFor(TranChatMessage);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(FieldData), formatChatLine("op", twelve, 0).text);
}

TEST_F(ChatTest, PublicLinesReachOnlyListedReaders) {
    Peer reader = user("guest", "reader");
    Peer deaf = user("guest", "deaf");
    // Only reading is taken away, so deaf can still send and the reader gets its line.
    onUser(deaf.id, [](HLClient& c) { c.user().account.access.set(ReadChat, false); });
    TestClient unlisted = f.connect();

    deaf.c.send(say("hi"));
    EXPECT_TRUE(receives(reader.c, chatMessage(normalLine("deaf", "hi"), deaf.id)));
    reader.c.send(say("yo"));
    // Silence proves something only once the server has sent the lines, so reader's copies of both
    // are read before the two quiet checks.
    EXPECT_TRUE(receives(reader.c, chatMessage(normalLine("reader", "yo"), reader.id)));
    EXPECT_TRUE(deaf.c.quietFor(200)) << "not even its own line";
    EXPECT_TRUE(unlisted.quietFor(50));
}

TEST_F(ChatTest, PublicSubjectRepeatsTheRequestFields) {
    Peer setter = user("guest", "setter");
    Peer other = user("guest", "other");
    struct Case {
        std::vector<Field> request;
        std::vector<Field> notice;
        const char* subject;
    } cases[] = {
        {{{FieldChatSubject, "news"}}, {{FieldChatSubject, "news"}}, "news"},
        // 0xBEEF names the public chat, and the notice still carries it.
        {{{FieldChatId, u32(0xBEEF)}, {FieldData, "junk"}, {FieldChatSubject, "topic"}},
         {{FieldChatId, u32(0xBEEF)}, {FieldChatSubject, "topic"}},
         "topic"},
        {{{FieldChatSubject, "b"}, {FieldChatId, u32(0)}},
         {{FieldChatSubject, "b"}, {FieldChatId, u32(0)}},
         "b"},
        // Copied as they came, whatever their width; no subject field clears the subject.
        {{{FieldChatId, u16(0xBEEF)}}, {{FieldChatId, u16(0xBEEF)}}, ""},
    };
    // The cases run in order against one server, and the last depends on it: the subject is still
    // "b" when a request without a subject field clears it. Only the chat id and the subject are
    // repeated, in the order they came, so the junk field is dropped.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.subject);
        setter.c.send(transaction(TranSetChatSubject, k.request));
        HLPacket notice = transaction(TranChatSubjectChanged, k.notice);
        EXPECT_TRUE(receives(setter.c, notice));
        EXPECT_TRUE(receives(other.c, notice));
        std::string subject;
        f.onServer([&](HLServer& s) { subject = s.chatSubject(); });
        EXPECT_EQ(subject, k.subject);
    }
}

TEST_F(ChatTest, CreatingARoomRepliesWithItAndInvitesTheNamedUser) {
    // The two bytes of the icon differ, so a swapped byte order would show in the reply.
    Peer alice = user("guest", "alice", 0x0102);
    Peer bob = user("guest", "bob");
    HLPacket request = transaction(TranInviteNewChat, {{FieldUserId, u16(bob.id)}}, 9);
    alice.c.send(request);
    EXPECT_TRUE(receives(alice.c, reply(request, 0,
                                        {{FieldChatId, u32(kFirstChatId)},
                                         {FieldUserFlags, u16(0)},
                                         {FieldUserIcon, u16(0x0102)},
                                         {FieldUserId, u16(alice.id)},
                                         {FieldUserName, "alice"}})));
    // An invitation sent while creating a room has its fields as chat id, user id, name. One sent
    // by TranInviteToChat has them in the reverse order, as InviteDeclineAndJoin expects, so the
    // two cannot share one expected packet.
    EXPECT_TRUE(receives(bob.c, transaction(TranInviteToChat, {{FieldChatId, u32(kFirstChatId)},
                                                               {FieldUserId, u16(alice.id)},
                                                               {FieldUserName, "alice"}})));
    std::vector<uint32_t> pending;
    onUser(bob.id, [&](HLClient& c) { pending = c.pendingInvitations(); });
    EXPECT_EQ(pending, std::vector<uint32_t>{kFirstChatId});

    // Nobody else is invited: no user, oneself, a user id nobody has.
    struct Case {
        std::vector<Field> fields;
    } quiet[] = {{{}},
                 {{{FieldUserId, u16(0)}}},
                 {{{FieldUserId, u16(alice.id)}}},
                 {{{FieldUserId, u16(9999)}}}};
    // The four quiet requests each create a room of their own and must get the next four ids.
    // Together with the first room that makes five, the most one user may be in, so a further case
    // here would be refused.
    uint32_t expected = kFirstChatId;
    for (const auto& k : quiet) {
        HLPacket again = transaction(TranInviteNewChat, k.fields, 10);
        alice.c.send(again);
        auto r = alice.c.readTransaction();
        ASSERT_TRUE(r && r->isReply());
        EXPECT_EQ(r->integer(FieldChatId), ++expected) << "ids come from a counter";
    }
    // An invitation sent to alice by mistake would turn up here, as would a second one for bob.
    EXPECT_TRUE(alice.c.quietFor(100));
    EXPECT_TRUE(bob.c.quietFor(100));
    EXPECT_EQ(liveRooms(), 5u);
}

TEST_F(ChatTest, InviteDeclineAndJoin) {
    Peer alice = user("guest", "alice", 0x0102);
    Peer bob = user("guest", "bob", 0x0203);
    Peer carol = user("guest", "carol");
    Peer dave = user("guest", "dave");
    uint32_t room = createRoom(alice);

    alice.c.send(
        transaction(TranInviteToChat, {{FieldUserId, u16(bob.id)}, {FieldChatId, u32(room)}}));
    HLPacket invitation = transaction(
        TranInviteToChat,
        {{FieldUserName, "alice"}, {FieldUserId, u16(alice.id)}, {FieldChatId, u32(room)}});
    EXPECT_TRUE(receives(bob.c, invitation));
    // A second invitation arrives, but is listed once.
    alice.c.send(
        transaction(TranInviteToChat, {{FieldChatId, u32(room)}, {FieldUserId, u16(bob.id)}}));
    EXPECT_TRUE(receives(bob.c, invitation));
    std::vector<uint32_t> pending;
    // An invitation is listed by room, so repeating it sends bob another notice but leaves a
    // single entry to use up.
    onUser(bob.id, [&](HLClient& c) { pending = c.pendingInvitations(); });
    EXPECT_EQ(pending, std::vector<uint32_t>{room});
    invite(alice, carol, room);

    // Only members invite, and only users who are not members yet.
    bob.c.send(
        transaction(TranInviteToChat, {{FieldUserId, u16(dave.id)}, {FieldChatId, u32(room)}}));
    alice.c.send(
        transaction(TranInviteToChat, {{FieldUserId, u16(alice.id)}, {FieldChatId, u32(room)}}));

    // Declining removes the invitation and tells the room in a line with no sender id. The second
    // decline therefore finds nothing, and alice's quiet check at the end covers it.
    carol.c.send(transaction(TranRejectChatInvite, {{FieldChatId, u32(room)}}));
    EXPECT_TRUE(receives(
        alice.c, transaction(TranChatMessage, {{FieldChatId, u32(room)},
                                               {FieldData, "\r               << carol" +
                                                               MessageTable::text(208) + " >>"}})));
    // Declining again, or joining, finds no invitation any more.
    carol.c.send(transaction(TranRejectChatInvite, {{FieldChatId, u32(room)}}));
    HLPacket carolJoins = transaction(TranJoinChat, {{FieldChatId, u32(room)}}, 4);
    carol.c.send(carolJoins);
    EXPECT_TRUE(receives(carol.c, errorReply(carolJoins, 107)));

    // The reply lists the members who were there before, not bob himself, followed by the subject,
    // empty here. bob gets it before the arrival notice, which goes to him as well as to alice.
    HLPacket bobJoins = transaction(TranJoinChat, {{FieldChatId, u32(room)}}, 5);
    bob.c.send(bobJoins);
    EXPECT_TRUE(
        receives(bob.c, reply(bobJoins, 0,
                              {{FieldUserListEntry, listEntry(alice.id, 0x0102, 0, "alice")},
                               {FieldChatSubject, ""}})));
    HLPacket joined = transaction(TranChatUserJoined, {{FieldChatId, u32(room)},
                                                       {FieldUserId, u16(bob.id)},
                                                       {FieldUserName, "bob"},
                                                       {FieldUserIcon, u16(0x0203)},
                                                       {FieldUserFlags, u16(0)}});
    EXPECT_TRUE(receives(bob.c, joined));
    EXPECT_TRUE(receives(alice.c, joined));

    // Joining used up the invitation, so a member who joins again gets the same error as someone
    // never invited.
    HLPacket bobAgain = transaction(TranJoinChat, {{FieldChatId, u32(room)}}, 6);
    bob.c.send(bobAgain);
    EXPECT_TRUE(receives(bob.c, errorReply(bobAgain, 107)));

    // The ignored requests get no reply, so silence is their result: alice inviting herself, bob
    // inviting dave before he was a member, and carol's second decline. Each sender has since had
    // an answer to a later request, so the server has already handled them.
    EXPECT_TRUE(alice.c.quietFor(100));
    EXPECT_TRUE(dave.c.quietFor(50));
    EXPECT_TRUE(carol.c.quietFor(50));
}

TEST_F(ChatTest, RoomLinesAndSubjectsStayInTheRoom) {
    Peer alice = user("guest", "alice");
    Peer bob = user("guest", "bob");
    Peer carol = user("guest", "carol"); // in the public chat only
    uint32_t room = roomOf(alice, {&bob});

    alice.c.send(say("psst", {{FieldChatId, u32(room)}}));
    HLPacket line = roomMessage(room, normalLine("alice", "psst"), alice.id);
    EXPECT_TRUE(receives(alice.c, line));
    EXPECT_TRUE(receives(bob.c, line));

    // Lines from outsiders and to rooms that do not exist go nowhere; 0xBEEF is the public chat.
    carol.c.send(say("let me in", {{FieldChatId, u32(room)}}));
    bob.c.send(say("lost", {{FieldChatId, u32(room + 100)}}));
    bob.c.send(say("all", {{FieldChatId, u32(0xBEEF)}}));
    // bob sent "lost" before "all" on the same connection, so had it been delivered it would be
    // read first and fail the strict match.
    HLPacket publicLine = chatMessage(normalLine("bob", "all"), bob.id);
    for (Peer* p : {&alice, &bob, &carol})
        EXPECT_TRUE(receives(p->c, publicLine)) << p->name;

    bob.c.send(
        transaction(TranSetChatSubject, {{FieldChatSubject, "plans"}, {FieldChatId, u32(room)}}));
    HLPacket subject = transaction(TranChatSubjectChanged,
                                   {{FieldChatSubject, "plans"}, {FieldChatId, u32(room)}});
    EXPECT_TRUE(receives(alice.c, subject));
    EXPECT_TRUE(receives(bob.c, subject));
    carol.c.send(
        transaction(TranSetChatSubject, {{FieldChatId, u32(room)}, {FieldChatSubject, "mine"}}));
    // Makes sure the server has dealt with carol's attempt before dave joins; otherwise dave could
    // see "plans" merely because "mine" had not been handled yet.
    sync(carol);

    // A later joiner finds the subject the member set.
    Peer dave = user("guest", "dave");
    invite(alice, dave, room);
    HLPacket daveJoins = transaction(TranJoinChat, {{FieldChatId, u32(room)}}, 3);
    dave.c.send(daveJoins);
    auto r = dave.c.readTransaction();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(FieldChatSubject), "plans");
    // The starting text differs from the expected empty one, so a read that never happened cannot
    // pass.
    std::string publicSubject = "unchanged";
    f.onServer([&](HLServer& s) { publicSubject = s.chatSubject(); });
    EXPECT_EQ(publicSubject, "");
    EXPECT_TRUE(carol.c.quietFor(200));
}

TEST_F(ChatTest, LeavingTellsTheOthersAndTheLastMemberEndsTheRoom) {
    Peer alice = user("guest", "alice");
    Peer bob = user("guest", "bob");
    Peer dave = user("guest", "dave");
    uint32_t room = roomOf(alice, {&bob});
    invite(alice, dave, room); // dave keeps this invitation past the room's end

    bob.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(room)}}));
    EXPECT_TRUE(receives(alice.c, transaction(TranChatUserLeft, {{FieldChatId, u32(room)},
                                                                 {FieldUserId, u16(bob.id)}})));
    bob.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(room)}})); // no longer a member
    EXPECT_EQ(liveRooms(), 1u);
    alice.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(room)}}));
    // Leaving gets no reply, so the keep-alive is what shows that the room count may be read.
    sync(alice);
    EXPECT_EQ(liveRooms(), 0u);
    EXPECT_TRUE(bob.c.quietFor(50));

    // dave's invitation names a room that no longer exists, and the error is the same as for
    // having no invitation.
    HLPacket lateJoin = transaction(TranJoinChat, {{FieldChatId, u32(room)}}, 8);
    dave.c.send(lateJoin);
    EXPECT_TRUE(receives(dave.c, errorReply(lateJoin, 107)));
    // The id of a deleted room is never given out again.
    EXPECT_EQ(createRoom(alice), room + 1);
    EXPECT_TRUE(alice.c.quietFor(100));
}

TEST_F(ChatTest, IdsThatNameNoLiveRoomAreRefusedOrIgnored) {
    Peer op = user("admin", "op"); // flood-proof: this test sends a lot
    Peer bob = user("guest", "bob");
    uint32_t deleted = createRoom(op);
    op.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(deleted)}}));
    sync(op);
    // op stays in this room throughout, so a request with a bad id that wrongly acted on it would
    // change the final count.
    uint32_t live = createRoom(op);
    ASSERT_EQ(liveRooms(), 1u);

    // The ids are zero, the public chat, a room that has ended, one not created yet and the
    // largest value. Only the join is answered; the other three requests must be silent, which the
    // next round checks because its join error has to be the very next transaction.
    for (uint32_t id : {0u, 0xBEEFu, deleted, live + 1000, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        HLPacket joinIt = transaction(TranJoinChat, {{FieldChatId, u32(id)}}, 3);
        op.c.send(joinIt);
        EXPECT_TRUE(receives(op.c, errorReply(joinIt, 107)));
        op.c.send(
            transaction(TranInviteToChat, {{FieldUserId, u16(bob.id)}, {FieldChatId, u32(id)}}));
        op.c.send(transaction(TranRejectChatInvite, {{FieldChatId, u32(id)}}));
        op.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(id)}}));
    }
    // Subjects of rooms that are not there change nothing and tell nobody.
    for (uint32_t id : {deleted, live + 1000}) {
        op.c.send(
            transaction(TranSetChatSubject, {{FieldChatId, u32(id)}, {FieldChatSubject, "x"}}));
    }
    sync(op);
    EXPECT_TRUE(op.c.quietFor(50));
    EXPECT_TRUE(bob.c.quietFor(50));
    EXPECT_EQ(liveRooms(), 1u);
    std::string publicSubject = "unchanged";
    f.onServer([&](HLServer& s) { publicSubject = s.chatSubject(); });
    EXPECT_EQ(publicSubject, "");
}

TEST_F(ChatTest, CreationLimits) {
    std::vector<Peer> ops;
    for (int i = 0; i < 10; ++i)
        ops.push_back(user("admin", "op" + std::to_string(i)));

    // Five rooms per user.
    std::vector<uint32_t> first;
    for (int i = 0; i < 5; ++i)
        first.push_back(createRoom(ops[0]));
    HLPacket sixth = transaction(TranInviteNewChat, {}, 7);
    ops[0].c.send(sixth);
    EXPECT_TRUE(receives(ops[0].c, errorReply(sixth, 127)));
    // ops[0] is the room's only member, so leaving ends it and frees a place under both limits.
    // The room created next brings the count back to five.
    ops[0].c.send(transaction(TranLeaveChat, {{FieldChatId, u32(first[0])}}));
    sync(ops[0]);
    EXPECT_NE(createRoom(ops[0]), 0u) << "leaving makes room";

    // Fifty live rooms on the server.
    for (size_t u = 1; u < ops.size(); ++u)
        for (int i = 0; i < 5; ++i)
            createRoom(ops[u]);
    ASSERT_EQ(liveRooms(), 50u);
    // late is in no room, so only the server-wide limit of 5 + 9 * 5 = 50 can refuse it.
    Peer late = user("admin", "late");
    HLPacket fiftyFirst = transaction(TranInviteNewChat, {}, 8);
    late.c.send(fiftyFirst);
    EXPECT_TRUE(receives(late.c, errorReply(fiftyFirst, 127)));
    ops[0].c.send(transaction(TranLeaveChat, {{FieldChatId, u32(first[1])}}));
    sync(ops[0]);
    EXPECT_NE(createRoom(late), 0u);

    // Without any of the three chat privileges.
    Peer mute = user("guest", "mute");
    onUser(mute.id, [](HLClient& c) {
        for (unsigned bit : {ReadChat, SendChat, OpenChat})
            c.user().account.access.set(bit, false);
    });
    // Ends one more room so that 49 are live. All three refusals use text 127, and with a free
    // place this one can only come from the missing privileges.
    ops[0].c.send(transaction(TranLeaveChat, {{FieldChatId, u32(first[2])}}));
    sync(ops[0]);
    EXPECT_EQ(liveRooms(), 49u);
    HLPacket refused = transaction(TranInviteNewChat, {}, 9);
    mute.c.send(refused);
    EXPECT_TRUE(receives(mute.c, errorReply(refused, 127)));
    // OpenChat alone is enough.
    onUser(mute.id, [](HLClient& c) { c.user().account.access.set(OpenChat, true); });
    EXPECT_NE(createRoom(mute), 0u);
}

TEST_F(ChatTest, AClosedConnectionLeavesItsRooms) {
    Peer alice = user("guest", "alice");
    Peer bob = user("guest", "bob");
    Peer carol = user("guest", "carol");
    uint32_t room = roomOf(alice, {&bob, &carol});
    uint32_t pair = roomOf(bob, {&carol});
    ASSERT_EQ(liveRooms(), 2u);

    // alice shares one room with bob and carol shares two, so they expect one and two room
    // notices. The strict reads fix the order: first room, then pair, then the user list.
    bob.c.close();
    // Every room bob was in hears of it before the user list does.
    EXPECT_TRUE(receives(alice.c, transaction(TranChatUserLeft, {{FieldChatId, u32(room)},
                                                                 {FieldUserId, u16(bob.id)}})));
    EXPECT_TRUE(receives(alice.c, transaction(TranUserLeft, {{FieldUserId, u16(bob.id)}})));
    EXPECT_TRUE(receives(carol.c, transaction(TranChatUserLeft, {{FieldChatId, u32(room)},
                                                                 {FieldUserId, u16(bob.id)}})));
    EXPECT_TRUE(receives(carol.c, transaction(TranChatUserLeft, {{FieldChatId, u32(pair)},
                                                                 {FieldUserId, u16(bob.id)}})));
    EXPECT_TRUE(receives(carol.c, transaction(TranUserLeft, {{FieldUserId, u16(bob.id)}})));

    // The rooms go on without bob.
    alice.c.send(say("still here", {{FieldChatId, u32(room)}}));
    HLPacket line = roomMessage(room, normalLine("alice", "still here"), alice.id);
    EXPECT_TRUE(receives(alice.c, line));
    EXPECT_TRUE(receives(carol.c, line));

    alice.c.close();
    EXPECT_TRUE(carol.c.waitFor(TranUserLeft));
    carol.c.close();
    // carol is alone in both rooms by now, so closing her connection has to end them. No client is
    // left to sync with, so the count is polled with up to 200 pauses of 10 ms, about two seconds,
    // and starts at 1 to enter the loop.
    size_t rooms = 1;
    for (int i = 0; i < 200 && rooms != 0; ++i) {
        rooms = liveRooms();
        if (rooms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rooms, 0u);
}

// A member whose unsent output passes its cap is closed in the middle of a send to its room,
// and leaves its rooms right there.
TEST_F(ChatTest, MembersCutOffDuringASendLeaveCleanly) {
    Peer alice = user("guest", "alice");
    Peer bob = user("guest", "bob");
    Peer carol = user("guest", "carol");
    Peer dave = user("guest", "dave");
    uint32_t room = roomOf(alice, {&bob, &carol});
    invite(alice, dave, room);
    // A cap of 1 is passed by the next transaction the server sends to p, so the disconnect
    // happens inside that send and not here.
    auto cutOff = [&](Peer& p) {
        onUser(p.id, [](HLClient& c) { c.socket()->setMaxSendQueue(1); });
    };
    // Call this only while the room exists, since the result of find is used without a check. That
    // is why the last step counts live rooms instead.
    auto members = [&] {
        size_t n = 0;
        f.onServer([&](HLServer& s) { n = s.chats().find(room)->members.size(); });
        return n;
    };

    // Cut off by its own join reply: dave never becomes a member.
    cutOff(dave);
    dave.c.send(transaction(TranJoinChat, {{FieldChatId, u32(room)}}));
    HLPacket daveLeft = transaction(TranUserLeft, {{FieldUserId, u16(dave.id)}});
    // Only the user list notice arrives: the room saw neither a join nor a leave, and its three
    // members stay alice, bob and carol.
    EXPECT_TRUE(receives(alice.c, daveLeft));
    EXPECT_TRUE(receives(carol.c, daveLeft));
    EXPECT_EQ(members(), 3u);

    // Cut off by a line to the room: the others hear that bob left, and still get the line.
    cutOff(bob);
    alice.c.send(say("x", {{FieldChatId, u32(room)}}));
    HLPacket line = roomMessage(room, normalLine("alice", "x"), alice.id);
    HLPacket left =
        transaction(TranChatUserLeft, {{FieldChatId, u32(room)}, {FieldUserId, u16(bob.id)}});
    // alice gets the line before the send reaches bob. Closing him sends the leave notice from
    // within that send, and only then does the line reach carol, so the two read the same pair in
    // opposite orders.
    EXPECT_TRUE(receives(alice.c, line));
    EXPECT_TRUE(receives(alice.c, left));
    EXPECT_TRUE(receives(carol.c, left));
    // waitFor, because other notices about bob's departure may come before the line.
    EXPECT_TRUE(matches(carol.c.waitFor(TranChatMessage), line));
    EXPECT_EQ(members(), 2u);

    // Cut off by the notice that alice left: the room ends with its last member.
    cutOff(carol);
    // carol is the only one left to be told, and telling her disconnects her, so the room empties
    // while its own leave notice is being sent.
    alice.c.send(transaction(TranLeaveChat, {{FieldChatId, u32(room)}}));
    sync(alice);
    EXPECT_EQ(liveRooms(), 0u);
}

} // namespace
