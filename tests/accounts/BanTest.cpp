/*
 * Checks the operator's pattern list by itself and then bans and kicks in a running server. The
 * list tests write a ban file or call setText, then ask matches() and read the error log. The
 * server tests run inside the fixture's folder, connect clients from different loopback addresses,
 * and compare the bytes received with packets built by the helpers below. Server state is read or
 * changed through f.onServer, and the outcome is confirmed by trying to connect again and by
 * reading the "BAN" lines of the server log. A client has to be connected or listed before its
 * user id can be used in a request.
 */
#include "accounts/BanList.h"
#include "net/AsyncDNS.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "server/handlers/Bans.h"
#include "storage/Log.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Counts matches that do not overlap, since the search goes on behind the one just found. The
// needle must not be empty, or the position would not advance and the loop would not end.
size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

// ---- The pattern list on its own ----

class BanListTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its path is built from it, and members are initialised in the
    // order of declaration.
    BanList list{dir / "ban_list.txt"};

    // Sends the log into the test's own folder, where errorLog() reads it, so the counts of log
    // lines start from nothing in each test.
    void SetUp() override { setLogPath(dir.path() + "/"); }

    // Puts the bytes into the file unchanged. Going around setText lets a test choose the line
    // ends and the stored form of a pattern, where the wildcard is already written as "(.*)".
    void loadFile(const std::string& bytes) {
        writeFile(list.path(), bytes);
        list.load();
    }
    std::string errorLog() const { return fileContents(dir / "error.log"); }
};

// The lines go through setText, which turns "*" into "(.*)" and leaves the rest as a regular
// expression. So "127.168.0.*" is stored as "127.168.0.(.*)", and its plain dots accept the "x",
// "y" and "z" of "127x168y0z15".
TEST_F(BanListTest, OperatorPatternsMatchTheWholeText) {
    struct Case {
        const char* line; // as the operator types it
        const char* text;
        bool matches;
    } cases[] = {
        {"*", "127.3.0.7", true},
        {"*", "", true}, // an address without a host name is banned too
        {"127.168.0.*", "127.168.0.15", true},
        {"127.168.0.*", "127x168y0z15", true},   // a dot is any character
        {"127.168.0.*", "1.127.168.0.1", false}, // the whole text must match
        {"127.168.0.*", "127.168.1.15", false},
        {"localhost", "localhost", true},
        {"localhost", "LOCALHOST", false},
        {"localhost", "my.localhost", false},
        {"localhost", "localhost.", false},
        {"127\\.\\d+\\.0\\.1", "127.20.0.1", true}, // Perl syntax
        {"127\\.\\d+\\.0\\.1", "127.x.0.1", false},
        {"host.*", "host", false}, // every "*" is the wildcard: this is "host.(.*)"
        {"host.*", "host1", true},
        {"", "", false}, // no pattern matches nothing, not even the empty text
        {"\r\n\r\nlocalhost", "", false},
    };
    for (const auto& c : cases) {
        // setText replaces the previous list, so a case is judged by its own line and not by the
        // patterns of earlier cases.
        ASSERT_TRUE(list.setText(c.line));
        EXPECT_EQ(list.matches(c.text), c.matches) << c.line << " / " << c.text;
    }
}

// Each file holds the same two patterns under a different mix of line ends. The last one also has
// "|(.*)", which would match everything if the line were read as a pattern instead of a comment.
TEST_F(BanListTest, LinesEndWithCrLfOrCrLfAndCommentsAreSkipped) {
    const char* files[] = {
        "one\rtwo\r",
        "one\ntwo\n",
        "one\r\ntwo\r\n",
        "\rone\r\r\n\ntwo", // empty lines, no line end at the end
        "|(.*)\rone\r|two\rtwo\r",
    };
    for (const char* file : files) {
        loadFile(file);
        for (const char* text : {"one", "two"})
            EXPECT_TRUE(list.matches(text)) << file << " / " << text;
        // The empty text fails if an empty line became a pattern, "one\rtwo" if the line end
        // stayed inside one, and "|two" if a comment line lost its meaning.
        for (const char* text : {"", "anything", "|two", "one\rtwo", "one\n", "onetwo"})
            EXPECT_FALSE(list.matches(text)) << file << " / " << text;
    }
}

// A line of 254 characters is still a usable pattern. One of 255 is not, and it ends the reading,
// so "last" is not loaded although its own line is valid.
TEST_F(BanListTest, ReadingStopsAtTheFirstLineOf255Characters) {
    std::string longest(254, 'a');
    std::string tooLong(255, 'b');
    loadFile("first\r" + longest + "\r" + tooLong + "\rlast\r");
    EXPECT_TRUE(list.matches("first"));
    EXPECT_TRUE(list.matches(longest));
    EXPECT_FALSE(list.matches(tooLong));
    EXPECT_FALSE(list.matches("last"));

    // With the overlong line first, nothing has been read before the stop, and the list stays
    // empty.
    loadFile(std::string(300, 'c') + "\nfirst\n");
    EXPECT_FALSE(list.matches("first"));
}

TEST_F(BanListTest, InvalidPatternIsSkippedAndLoggedOnce) {
    // A bare "*" is not a valid expression: it must not turn into one that matches everything.
    loadFile("(\r[a-\r*\rlocalhost\r");
    // Matching is repeated to show that a bad pattern is reported once and not again for each text
    // that is checked.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(list.matches("localhost"));
        for (const char* text : {"(", "[a-", "*", "anything", ""})
            EXPECT_FALSE(list.matches(text)) << text;
    }
    std::string log = errorLog();
    // Three bad patterns give three lines in total. The needles below end in CR LF so that "(" is
    // found as a whole pattern and not as the start of another message.
    EXPECT_EQ(countOf(log, "BanList "), 3u) << log;
    EXPECT_EQ(countOf(log, "invalid ban pattern skipped: (\r\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "invalid ban pattern skipped: [a-\r\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "invalid ban pattern skipped: *\r\n"), 1u) << log;
}

TEST_F(BanListTest, CatastrophicPatternIsBoundedAndCountsAsNoMatch) {
    // Unbounded backtracking would take about 2^64 steps on this text.
    loadFile("(a+)+b\ra+\r");
    // There is no "b" in this text, so the first pattern cannot match, but it has a huge number of
    // ways to split the run of "a" before it can say so.
    std::string as(64, 'a');
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(list.matches(as)); // the next pattern still gets its turn
    // The trailing "c" keeps "a+" from matching the whole text as well, so here the costly pattern
    // must give up and the cheap one must fail.
    EXPECT_FALSE(list.matches(as + "c"));
    EXPECT_FALSE(list.matches(std::string(250, 'a') + "c"));
    // The limit covers all three calls together, so a bound that is merely large would still be
    // noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Three texts ran into the bound, yet the pattern is logged once.
    EXPECT_EQ(countOf(errorLog(), "ban pattern too complex to match: (a+)+b"), 1u) << errorLog();
}

// The file and the operator see different forms of the same list: CR and "(.*)" on disk, CR LF and
// "*" in the text that is shown.
TEST_F(BanListTest, TextAndSetTextRoundTrip) {
    // Mixes CR LF, LF and CR on purpose; all three must come out as a single CR in the file. The
    // last line has no line end and must not gain one.
    ASSERT_TRUE(list.setText("192.168.0.*\r\n|blocked by hand\r\nlocalhost\n*\rlast"));
    EXPECT_EQ(fileContents(list.path()), "192.168.0.(.*)\r|blocked by hand\rlocalhost\r(.*)\rlast");
    EXPECT_EQ(list.text(), "192.168.0.*\r\n|blocked by hand\r\nlocalhost\r\n*\r\nlast");
    EXPECT_TRUE(list.matches("anything"));

    // The list is loaded again: the old patterns are gone.
    ASSERT_TRUE(list.setText("localhost"));
    EXPECT_FALSE(list.matches("anything"));
    EXPECT_TRUE(list.matches("localhost"));

    // A file edited by hand with CR LF or LF line ends shows one line end per line.
    writeFile(list.path(), "a(.*)\r\nb\n");
    EXPECT_EQ(list.text(), "a*\r\nb\r\n");
}

// The folder "nowhere" does not exist, so the load finds no file and setText has no place to
// write.
TEST_F(BanListTest, MissingFileIsAnEmptyListAndAFailedWriteKeepsTheList) {
    BanList missing(dir / "nowhere/ban_list.txt");
    missing.load();
    EXPECT_EQ(missing.text(), "");
    EXPECT_FALSE(missing.matches(""));
    // The pattern "*" would match any text, so the next check shows that a list which could not be
    // written does not take effect in memory either.
    EXPECT_FALSE(missing.setText("*"));
    EXPECT_FALSE(missing.matches("anything"));
    EXPECT_EQ(countOf(errorLog(), "unable to write " + missing.path()), 1u) << errorLog();
}

// ---- Bans and kicks through a running server ----

// A reply without fields: header with the task number and error code, field count 0.
Bytes replyBytes(uint32_t task, uint8_t errorCode) {
    // The task number occupies bytes 4 to 7 and is filled in below; the error code sits in byte
    // 11, the last byte of its four.
    Bytes bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, errorCode, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0};
    // Writes the task number with the highest byte first: i = 0 shifts by 24 and i = 3 by 0, so
    // task 101 becomes 0, 0, 0, 101.
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = uint8_t(task >> (24 - 8 * i));
    return bytes;
}

// The bytes of a TranChatMessage carrying text, with the task number left as 0.
Bytes chatMessageBytes(const std::string& text) {
    HLPacket message(TranChatMessage);
    message.addTextField(FieldData, text);
    return TestClient::encode(message);
}

// Clears bytes 4 to 7 of a copy, so that a message the server numbered itself can be compared with
// chatMessageBytes(). The packet must have at least 8 bytes.
Bytes withoutTaskNumber(Bytes bytes) {
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    return bytes;
}

std::string notice(const std::string& s) {
    return "\r               << " + s + " >>";
}

// Text 206 or 207 with the two names filled in and cut to 254 bytes, as a notice.
std::string adminNotice(int textId, const std::string& sender, const std::string& target) {
    std::string text = MessageTable::text(textId);
    // The first placeholder is replaced before the second is looked for, and the second search
    // starts behind the inserted name. With the sender "%s%n%x" a search from the beginning would
    // find the "%s" inside the name and put the target there.
    size_t first = text.find("%s");
    text.replace(first, 2, sender);
    text.replace(text.find("%s", first + sender.size()), 2, target);
    // The cut comes before the wrapping, so the 254 bytes do not include the arrows and spaces
    // added by notice().
    return notice(text.substr(0, 254));
}

// Every transaction that arrives before the connection stays quiet for quietMs.
std::vector<ReceivedTransaction> drain(TestClient& client, int quietMs = 300) {
    std::vector<ReceivedTransaction> received;
    // The quiet time starts again for each transaction, so a steady stream is collected to its
    // end.
    while (auto t = client.readTransaction(quietMs))
        received.push_back(std::move(*t));
    return received;
}

// What arrives up to and including the next reply, without the user-left messages of
// connections that closed meanwhile.
std::vector<ReceivedTransaction> untilReply(TestClient& client) {
    std::vector<ReceivedTransaction> received;
    while (auto t = client.readTransaction()) {
        // Remembered before the move below, because the transaction can no longer be asked once it
        // has been moved into the list.
        bool reply = t->isReply();
        if (reply || t->id() != TranUserLeft)
            received.push_back(std::move(*t));
        if (reply)
            break;
    }
    return received;
}

// A chat message without a text field is kept as "<missing>", so it spoils a comparison instead of
// disappearing from it.
std::vector<std::string> chatTexts(const std::vector<ReceivedTransaction>& received) {
    std::vector<std::string> texts;
    for (const auto& t : received)
        if (!t.isReply() && t.id() == TranChatMessage)
            texts.push_back(t.text(FieldData).value_or("<missing>"));
    return texts;
}

// The texts of the server-log entries of one kind (lines "kind TAB stamp TAB text CR LF").
std::vector<std::string> logEntries(const std::string& log, const std::string& kind) {
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find("\r\n", pos);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        // Steps over the CR LF. After a last line without one this goes beyond the size of the
        // log, which ends the loop.
        pos = end + 2;
        // rfind with position 0 can match at the start of the line alone, so this is a test for
        // the prefix "kind TAB".
        if (line.rfind(kind + "\t", 0) != 0)
            continue;
        size_t stampEnd = line.find('\t', kind.size() + 1);
        if (stampEnd != std::string::npos)
            texts.push_back(line.substr(stampEnd + 1));
    }
    return texts;
}

// Without a userId the field is left out altogether, which is a different request from one with id
// 0. An idWidth of 4 makes room for ids that do not fit in 16 bits.
HLPacket disconnectRequest(uint32_t task, std::optional<uint32_t> userId, bool ban,
                           unsigned idWidth = 2) {
    HLPacket request(TranDisconnectUser, task);
    if (userId)
        request.addIntField(FieldUserId, *userId, idWidth);
    if (ban)
        request.addIntField(FieldOptions, 1, 2);
    return request;
}

// Goes through the connections themselves, so it also finds users that are not listed yet. The
// server owns the result; use it inside f.onServer and expect nullptr for an unknown id.
HLClient* clientWithId(HLServer& server, uint16_t id) {
    for (const auto& client : server.clients())
        if (client->user().userId == id)
            return client.get();
    return nullptr;
}

// The server reads "data/ban_list.txt" from its working folder, so the tests run inside the
// fixture's folder.
class BanServerTest : public ::testing::Test {
protected:
    ServerFixture f;
    std::filesystem::path mOldDir;

    void SetUp() override {
        mOldDir = std::filesystem::current_path();
        std::filesystem::current_path(f.dir().path());
    }
    // The server is stopped while its folder is still the working folder, because its paths are
    // relative to it. The old folder is then restored for the tests that follow in this process.
    void TearDown() override {
        f.stop();
        std::filesystem::current_path(mOldDir);
    }

    // Writes the ban list before the server starts, so the file is in place when it is first read.
    // An empty banList writes no file.
    void start(const std::string& banList = "",
               const std::function<void(ServerConfig&)>& configure = {}) {
        if (!banList.empty())
            writeFile(f.dir() / "data/ban_list.txt", banList);
        // The caller's configure runs last and can override what is set here.
        f.start([&](ServerConfig& c) {
            c.maxClientPerAddr = 50; // most sessions share 127.0.0.1
            if (configure)
                configure(c);
        });
    }

    TestClient listed(const std::string& login, const std::string& nick, uint16_t* id = nullptr,
                      const char* source = nullptr) {
        return f.connectListed(login, nick, id, source);
    }

    // Whether a connection from source gets through the accept checks and the handshake.
    bool accepted(const char* source) {
        // A TCP connect can succeed before the server has looked at the address, so the handshake
        // has to succeed too.
        TestClient c;
        return c.connect(f.port(), source) && c.handshake();
    }

    // Also shows that an earlier request got no answer: the next reply must carry this task
    // number, and a late reply to the other request would have a different one.
    bool stillServed(TestClient& c, uint32_t task) {
        c.send(HLPacket(TranKeepAlive, task));
        auto reply = c.waitFor(0, 2000);
        return reply && reply->packet.taskNumber() == task;
    }

    // Copies the entry while inside onServer, so the result stays valid after the server has gone
    // on.
    std::optional<BanEntry> banOf(const std::string& address) {
        std::optional<BanEntry> found;
        f.onServer([&](HLServer& s) {
            for (const BanEntry& entry : s.dataBase().bans())
                if (entry.address == address)
                    found = entry;
        });
        return found;
    }
};

TEST_F(BanServerTest, AddressPatternRefusesAtAccept) {
    start("127\\.0\\.0\\.9\r");
    EXPECT_FALSE(accepted("127.0.0.9"));
    EXPECT_TRUE(accepted("127.0.0.8"));
    // Refused at accept, the connection has no login or nickname yet, so the entry holds just the
    // address and the reason.
    EXPECT_EQ(logEntries(f.log("varnel.log"), "BAN"),
              std::vector<std::string>{"127.0.0.9\tUserSetting"});
}

TEST_F(BanServerTest, HostNamePatternClosesTheUserOnceTheLookupAnswers) {
    SystemResolver resolver;
    // The test depends on how this machine resolves the loopback address, so it is skipped where
    // the name is something else. The resolver takes the address in network byte order.
    if (resolver.reverse(htonl(INADDR_LOOPBACK)) != "localhost")
        GTEST_SKIP() << "127.0.0.1 does not resolve to localhost here";
    start("localhost\r");
    // The address itself does not match: the user gets in and logs in, and the lookup the
    // login starts closes the connection when it answers.
    TestClient user = f.connect("127.0.0.1");
    auto reply = user.login("nick", std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    EXPECT_TRUE(user.waitClosed(5000));
    // By now the user has logged in, so the entry names the login and nickname between address and
    // reason.
    EXPECT_EQ(logEntries(f.log("varnel.log"), "BAN"),
              std::vector<std::string>{"127.0.0.1\tguest\tnick\tUserSetting"});
}

// One administrator sends the requests, a second one and a guest look on, and each case has a
// fresh target on its own address so that one ban cannot affect the next case.
TEST_F(BanServerTest, DisconnectUserKicksOrBansAndTellsOnlyAdministrators) {
    start();
    uint16_t senderId = 0;
    TestClient sender = listed("admin", "op", &senderId);
    TestClient admin = listed("admin", "watch");
    TestClient guest = listed("guest", "g");

    struct Case {
        bool ban;
        std::string senderNick;
        std::string targetNick;
        const char* source;
    } cases[] = {
        {false, "op", "t1", "127.0.0.21"},
        {true, "op", "t2", "127.0.0.22"},
        {false, "%s%n%x", "%s", "127.0.0.23"}, // names are never a format
        {true, std::string(120, 'x'), std::string(120, 'y'), "127.0.0.24"}, // cut at 254
    };
    uint32_t task = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Renames the sender directly in the server's state, which avoids a request whose traffic
        // would mix with what is checked below.
        f.onServer([&](HLServer& s) { s.findUser(senderId)->user().nickname = c.senderNick; });
        uint16_t targetId = 0;
        TestClient target = listed("guest", c.targetNick, &targetId, c.source);

        ASSERT_TRUE(sender.send(disconnectRequest(++task, targetId, c.ban)));
        std::string text = adminNotice(c.ban ? 206 : 207, c.senderNick, c.targetNick);
        // The sender is an administrator too: the notice comes before the reply.
        auto received = untilReply(sender);
        // Exactly the notice and the reply; user-left messages were already filtered out by
        // untilReply().
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(withoutTaskNumber(received[0].bytes), chatMessageBytes(text));
        EXPECT_EQ(received[1].bytes, replyBytes(task, 0));

        // The second administrator also receives the coming and going of the targets, so the
        // notice is searched for among the rest.
        auto seen = drain(admin);
        auto announced = std::find_if(seen.begin(), seen.end(), [](const auto& t) {
            return !t.isReply() && t.id() == TranChatMessage;
        });
        ASSERT_NE(announced, seen.end());
        EXPECT_EQ(withoutTaskNumber(announced->bytes), chatMessageBytes(text));
        EXPECT_EQ(chatTexts(seen).size(), 1u); // a ban without a reason is not announced
        EXPECT_TRUE(chatTexts(drain(guest)).empty());
        EXPECT_TRUE(target.waitClosed());
        EXPECT_EQ(accepted(c.source), !c.ban);
        if (c.ban) {
            auto entry = banOf(c.source);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->reason, "");
            // The expiry is the time of the ban plus an hour, the duration in force when the test
            // leaves banTime alone. The margin allows for the seconds spent since the request.
            EXPECT_NEAR(double(entry->expiry), double(std::time(nullptr) + 3600), 5.0);
        }
    }
    // Bans requested by an administrator leave no "BAN" entry, unlike those the server decides on
    // by itself.
    EXPECT_TRUE(logEntries(f.log("varnel.log"), "BAN").empty());
}

TEST_F(BanServerTest, RefusedDisconnectAnswersErrorWithoutText) {
    start();
    uint16_t guestId = 0, targetId = 0, protectedId = 0;
    TestClient admin = listed("admin", "op");
    TestClient guest = listed("guest", "g", &guestId);
    TestClient target = listed("guest", "t", &targetId);
    TestClient shielded = listed("admin", "shield", &protectedId);
    TestClient unlisted = f.connect();
    // Read right after the connect, before another connection can become the latest one.
    uint16_t unlistedId = f.lastUserId();

    // The last case adds 0x10000 to a valid id. Cut to 16 bits it would name the real target: with
    // id 3 the request carries 65539, whose low half is 3 again.
    struct Case {
        const char* what;
        TestClient* sender;
        std::optional<uint32_t> userId;
        unsigned width;
    } cases[] = {
        {"sender without the privilege", &guest, targetId, 2},
        {"target that cannot be disconnected", &admin, protectedId, 2},
        {"unknown user id", &admin, 999, 2},
        {"user id 0", &admin, 0, 2},
        {"no user id", &admin, std::nullopt, 2},
        {"connection that has not logged in", &admin, unlistedId, 2},
        {"id beyond 16 bits", &admin, 0x10000u + targetId, 4},
    };
    uint32_t task = 10;
    for (const auto& c : cases) {
        // Each case runs as a kick and as a ban, so neither path can skip a check that the other
        // makes.
        for (bool ban : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (ban ? " (ban)" : " (kick)"));
            ASSERT_TRUE(c.sender->send(disconnectRequest(++task, c.userId, ban, c.width)));
            // An administrator sender would see a notice before its reply.
            auto reply = c.sender->readTransaction();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->bytes, replyBytes(task, 1));
        }
    }
    EXPECT_TRUE(drain(admin, 100).empty());
    EXPECT_TRUE(drain(guest, 100).empty());
    // Another administrator was told of nothing either.
    EXPECT_TRUE(chatTexts(drain(shielded)).empty());
    // Looks at the server's own connections, including the one that has not logged in, to confirm
    // that a refusal closed none of the three targets.
    f.onServer([&](HLServer& s) {
        for (uint16_t id : {targetId, protectedId, unlistedId})
            EXPECT_TRUE(clientWithId(s, id)->isConnected()) << id;
    });
    EXPECT_TRUE(f.log("varnel.log").find("BAN") == std::string::npos);
}

TEST_F(BanServerTest, NamingOneselfGetsNoReply) {
    start();
    uint16_t protectedId = 0, exposedId = 0;
    TestClient shielded = listed("admin", "shield", &protectedId);
    TestClient exposed = listed("admin", "bare", &exposedId);
    // Takes the protection away from one administrator, so the two differ in nothing else that
    // matters here.
    f.onServer([&](HLServer& s) {
        s.findUser(exposedId)->user().account.access.set(CannotBeDisconnected, false);
    });

    // Protected: nothing happens and nothing is answered.
    for (bool ban : {false, true}) {
        ASSERT_TRUE(shielded.send(disconnectRequest(ban ? 2 : 1, protectedId, ban)));
        // The keep-alive has task 3 while the requests had 1 and 2, so a reply to either of them
        // would be recognised.
        EXPECT_TRUE(stillServed(shielded, 3));
    }
    // Unprotected: kicked by its own request, told like every administrator, not answered.
    ASSERT_TRUE(exposed.send(disconnectRequest(4, exposedId, false)));
    auto received = drain(exposed);
    EXPECT_TRUE(
        std::none_of(received.begin(), received.end(), [](const auto& t) { return t.isReply(); }));
    // The same name appears twice because sender and target are the same user.
    EXPECT_EQ(chatTexts(received), std::vector<std::string>{adminNotice(207, "bare", "bare")});
    EXPECT_TRUE(exposed.waitClosed());
}

TEST_F(BanServerTest, BanByDisconnectEndsAfterBanTimeUnlessALongerBanHolds) {
    start("", [](ServerConfig& c) { c.banTime = 2; });
    TestClient admin = listed("admin", "op");
    uint16_t shortId = 0, longFirstId = 0, longSecondId = 0;
    TestClient shortBanned = listed("guest", "a", &shortId, "127.0.0.5");
    TestClient longFirst = listed("guest", "b", &longFirstId, "127.0.0.7");
    TestClient longSecond = listed("guest", "c", &longSecondId, "127.0.0.7");

    // Closes the first user alone; the second one on the same address must stay connected so that
    // the request below can name it.
    f.onServer([&](HLServer& s) { banClient(*s.findUser(longFirstId), "", 3600); });
    uint32_t task = 1;
    for (uint16_t id : {shortId, longSecondId}) {
        ASSERT_TRUE(admin.send(disconnectRequest(++task, id, true)));
        auto reply = admin.waitFor(0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, replyBytes(task, 0));
    }
    for (TestClient* c : {&shortBanned, &longFirst, &longSecond})
        EXPECT_TRUE(c->waitClosed());
    EXPECT_FALSE(accepted("127.0.0.5"));
    EXPECT_FALSE(accepted("127.0.0.7"));

    // Tries again every 250 ms instead of sleeping for a fixed time, and allows 6 seconds for a 2
    // second ban on a slow machine.
    bool readmitted = false;
    auto deadline = std::chrono::steady_clock::now() + 6s;
    while (!readmitted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
        readmitted = accepted("127.0.0.5");
    }
    EXPECT_TRUE(readmitted);
    // The shorter second ban did not cut the hour-long one short.
    EXPECT_FALSE(accepted("127.0.0.7"));
}

// The addresses differ, so it is the shared nickname that makes the third kick a ban.
TEST_F(BanServerTest, ThreeKicksOfOneNicknameFromDifferentAddressesBanTheThird) {
    start();
    TestClient watcher = listed("guest", "w");
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<TestClient> bots;
    std::vector<uint16_t> ids;
    for (const char* source : sources) {
        uint16_t id = 0;
        bots.push_back(listed("guest", "bot", &id, source));
        ids.push_back(id);
    }
    for (size_t i = 0; i < bots.size(); ++i) {
        // Waiting for each connection to close before the next kick keeps the order certain, and
        // with it which address is banned.
        f.onServer([&](HLServer& s) { s.findUser(ids[i])->floodDisconnect(204); });
        EXPECT_TRUE(bots[i].waitClosed());
    }
    // Two notices with text 204 for the kicks, then text 205 with the reason for the ban.
    EXPECT_EQ(chatTexts(drain(watcher)),
              (std::vector<std::string>{
                  notice("bot" + MessageTable::text(204)), notice("bot" + MessageTable::text(204)),
                  notice("bot" + MessageTable::text(205) + "being kicked too many times")}));
    EXPECT_EQ(logEntries(f.log("varnel.log"), "BAN"),
              std::vector<std::string>{"127.0.0.4\tguest\tbot\tbeing kicked too many times"});
    EXPECT_TRUE(accepted("127.0.0.2"));
    EXPECT_TRUE(accepted("127.0.0.3"));
    EXPECT_FALSE(accepted("127.0.0.4"));
}

TEST_F(BanServerTest, BanningAnUnlistedUserClosesWithoutPublicNotice) {
    start();
    TestClient watcher = listed("guest", "w");
    TestClient user = f.connect("127.0.0.6");
    uint16_t id = f.lastUserId();
    // Sets by hand the short state between login and listing. The account is loaded without
    // comparing a password.
    f.onServer([&](HLServer& s) {
        OnlineUser& u = clientWithId(s, id)->user();
        u.account.login = "guest";
        // A failed ASSERT leaves just this lambda, so the ban below would not be issued and the
        // checks after it would fail.
        ASSERT_TRUE(s.dataBase().loadAccount(u.account, false));
        u.nickname = "leech";
        u.loggedIn = true; // logged in, not yet listed
        banClient(*clientWithId(s, id), "being a leech", 60);
    });
    EXPECT_TRUE(user.waitClosed());
    EXPECT_TRUE(drain(watcher).empty());
    // Nobody is told, but the operator sees every automatic ban.
    EXPECT_EQ(logEntries(f.log("varnel.log"), "BAN"),
              std::vector<std::string>{"127.0.0.6\tguest\tleech\tbeing a leech"});
    EXPECT_FALSE(accepted("127.0.0.6"));
}

} // namespace
