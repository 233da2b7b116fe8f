// The chat commands through the running server: a line typed into the public chat is answered
// to its writer alone, and the busy flag and the search thread behave across users.
#include "accounts/AccessBits.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "server/HLClient.h"
#include "support/ServerFixture.h"
#include "support/WireBytes.h"
#include "transfers/RateTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string notice(const std::string& text) {
    return wrapNotice(text);
}
std::string row(int id) {
    return MessageTable::text(id);
}

class CommandsEndToEnd : public testing::Test {
protected:
    // The ratio table is on disk before the server starts. Every command switch is on, so a test
    // that needs a refusal turns one off itself. The raised connection limit keeps the clients of
    // one test from being refused for sharing an address.
    void SetUp() override {
        writeFile(f.dir() / "data/rate.conf", "alice:4\rcarol:2\r");
        f.start([](ServerConfig& c) {
            c.commandCheck = true;
            c.guestCommandCheck = true;
            c.useRate = true;
            c.maxClientPerAddr = 100;
        });
    }

    // A failed ASSERT returns from this helper only; the calling test goes on and then fails at
    // the answer it waits for.
    static void say(TestClient& c, const std::string& text) {
        HLPacket line(TranChatSend);
        line.addTextField(FieldData, text);
        ASSERT_TRUE(c.send(line));
    }

    // The next chat message c reads is a command's answer: FieldData alone, holding text.
    static void expectAnswer(TestClient& c, const std::string& text) {
        auto answer = c.waitFor(TranChatMessage);
        ASSERT_TRUE(answer) << "no answer";
        // Everything behind the header is compared as raw bytes, so an extra field or a different
        // field order fails too, not just a wrong text.
        const std::string data(answer->bytes.begin() + HLPacket::kHeaderSize, answer->bytes.end());
        EXPECT_EQ(data, wirebytes::list({{FieldData, text}}));
    }

    // The text of the next chat message c reads.
    static std::string nextLine(TestClient& c) {
        auto line = c.waitFor(TranChatMessage);
        // The placeholder tells a message that never came from one that came without text, which
        // reads as empty.
        return line ? line->text(FieldData).value_or("") : "(nothing)";
    }

    // The flag is read through onServer and handed back through a captured local, so this relies
    // on onServer having run the function by the time it returns.
    bool busy() {
        bool set = false;
        f.onServer([&](HLServer& s) { set = s.commandRunner().busy(); });
        return set;
    }

    // Folder entries whose stat walks a chain of long relative links, some milliseconds each:
    // a search through them runs for seconds, far longer than any test waits.
    void slowTree() {
        const std::string folder = f.dir() / "files/slow";
        std::filesystem::create_directory(folder);
        writeFile(folder + "/end", "x");
        std::string padding;
        // 2040 times "./" is 4080 bytes. With the longest name used here, "chain37", a target has
        // 4087 bytes and stays below the 4096 that Linux allows for a path.
        for (int i = 0; i < 2040; ++i)
            padding += "./";
        std::string previous = "end";
        // Each link points to the one before it, and chain0 to the real file. A stat through a
        // slow link follows that link and then 38 more, 39 in all, just inside the 40 that Linux
        // follows before it fails with ELOOP. More links here would make each stat fail instead of
        // taking long.
        for (int i = 0; i < 38; ++i) {
            const std::string link = "chain" + std::to_string(i);
            ASSERT_EQ(::symlink((padding + previous).c_str(), (folder + "/" + link).c_str()), 0);
            previous = link;
        }
        // All of these start at the end of the chain, so each one costs the full walk: 39 links of
        // 2040 "./" steps, about 80000 steps per entry.
        for (int i = 0; i < 2000; ++i) {
            const std::string link = folder + "/slow" + std::to_string(i);
            ASSERT_EQ(::symlink((padding + previous).c_str(), link.c_str()), 0);
        }
    }

    ServerFixture f;
};

// The reader's queue is not touched while the commands run. An answer leaked to the reader would
// be the first chat message it reads at the end, and would fail the check there.
TEST_F(CommandsEndToEnd, AnswersGoToTheWriterAloneAndOtherLinesToTheChat) {
    TestClient writer = f.connectListed("admin", "writer");
    TestClient reader = f.connectListed("guest", "reader");
    const std::string help =
        notice(row(231)) + notice(row(233)) + notice(row(234)) + notice(row(232));
    // A /find without a search text gets its notice at once, with no announcement of a search
    // before it. Words behind /help change nothing.
    struct Case {
        const char* line;
        std::string answer;
    } cases[] = {
        {"/find", notice(row(216))},
        {"/find ", notice(row(216))},
        {"/netstat", notice(row(222) + "download : 0 / upload : 0" + row(223))},
        {"/help", help},
        {"/help me please", help},
    };
    for (const Case& c : cases) {
        say(writer, c.line);
        expectAnswer(writer, c.answer);
    }
    // The free space differs from machine to machine, so only the text around the amount is
    // compared.
    say(writer, "/df");
    const std::string free = nextLine(writer);
    EXPECT_TRUE(free.starts_with(row(202) + row(214))) << free;
    EXPECT_TRUE(free.ends_with(row(215) + row(203))) << free;

    // Not commands: both readers see them, and the reader sees nothing before them.
    for (const char* line : {"/findx", "/FIND a"}) {
        say(writer, line);
        for (TestClient* c : {&writer, &reader}) {
            const std::string shown = nextLine(*c);
            // The chat puts the writer's name before the line, so only the end is compared.
            EXPECT_TRUE(shown.ends_with(std::string(":  ") + line)) << shown;
        }
    }
}

TEST_F(CommandsEndToEnd, CommandChecksRefuseEveryoneOrOnlyGuests) {
    TestClient admin = f.connectListed("admin", "boss");
    TestClient guest = f.connectListed("guest", "visitor");
    const std::string answered = notice(row(222) + "download : 0 / upload : 0" + row(223));
    const std::string refused = notice(row(212));
    // With commandCheck off even the admin is refused, whatever the guest switch says. With it on,
    // guestCommandCheck decides for the guest alone, and the admin is answered although it is off.
    struct Case {
        bool commandCheck;
        bool guestCommandCheck;
        TestClient* who;
        const char* whoName;
        std::string answer;
    } cases[] = {
        {false, true, &admin, "admin", refused}, {false, true, &guest, "guest", refused},
        {true, false, &guest, "guest", refused}, {true, false, &admin, "admin", answered},
        {true, true, &guest, "guest", answered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.whoName << " command_check " << c.commandCheck
                                        << " guest_command_check " << c.guestCommandCheck);
        // The switches change while both clients stay connected; the next command typed must
        // already follow them.
        f.onServer([&](HLServer& s) {
            s.config().commandCheck = c.commandCheck;
            s.config().guestCommandCheck = c.guestCommandCheck;
        });
        say(*c.who, "/netstat");
        expectAnswer(*c.who, c.answer);
    }
}

TEST_F(CommandsEndToEnd, RateAnswersFromTheTableAndTheCreditFile) {
    for (const char* login : {"alice", "bob", "carol"})
        f.createAccount(login, {ReadChat, SendChat});
    // Only alice gets a credit file: 4 x 100000 bytes is shown as 390.6Kb, while carol's factor of
    // 2 meets a credit of 0. bob has an account but no line in the table that SetUp wrote.
    ASSERT_TRUE(writeCreditFile(creditFilePath(f.dir() / "Users/", "alice"), 100000));
    TestClient alice = f.connectListed("alice", "alice");
    TestClient bob = f.connectListed("bob", "bob");
    TestClient carol = f.connectListed("carol", "carol");
    auto rate = [](const char* factor, const char* allowance) {
        return notice(row(226) + factor) + notice(row(227) + allowance + row(228));
    };
    struct Case {
        const char* what;
        bool useRate;
        TestClient* who;
        std::string answer;
    } cases[] = {
        {"four times the credit", true, &alice, rate("4", "390.6Kb")},
        {"no credit file", true, &carol, rate("2", "0 byte")},
        {"not in the table", true, &bob, notice(row(225))},
        {"ratios off", false, &alice, notice(row(224))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case asks for alice again, whose table entry and credit are both present, so
        // the refusal can only come from the switch.
        f.onServer([&](HLServer& s) { s.config().useRate = c.useRate; });
        say(*c.who, "/rate");
        expectAnswer(*c.who, c.answer);
    }
}

TEST_F(CommandsEndToEnd, FindAnnouncesTheSearchThenAnswersWithTheMatches) {
    for (const char* path :
         {"Song One.mp3", "sub/song two.MP3", "other.txt", ".song hidden", "Drop Box/song kept"}) {
        std::filesystem::create_directories(
            std::filesystem::path(f.dir() / ("files/" + std::string(path))).parent_path());
        writeFile(f.dir() / ("files/" + std::string(path)), "x");
    }
    // Of the five files two may be listed: "other.txt" does not match, one name starts with a dot,
    // and one lies in a drop box. "song two.MP3" also shows that case does not count.
    TestClient user = f.connectListed("guest", "seeker");
    say(user, "/find song");
    expectAnswer(user, notice(row(217)));
    expectAnswer(user, notice(row(219)) + notice("/Song One.mp3") + notice("/sub/song two.MP3"));
    // The second search is accepted right after the first one's matches arrive, so the busy flag
    // must be down by then; otherwise the busy notice would come in place of the announcement.
    say(user, "/find nothing like it");
    expectAnswer(user, notice(row(217)));
    expectAnswer(user, notice(row(218)));
}

TEST_F(CommandsEndToEnd, AModernClientSearchesInUtf8AndIsAnsweredInUtf8) {
    writeFile(f.dir() / "files/\xC3\xA9t\xC3\xA9.txt", "x"); // été.txt, as a modern client names it
    writeFile(f.dir() / "files/\x83\x41.txt", "x");          // ア.txt, as an old client does
    TestClient modern = f.connect();
    auto reply = modern.login("modern", std::string("guest"), "", 190);
    ASSERT_TRUE(reply && reply->packet.errorCode() == 0);
    say(modern, "/find \xC3\xA9");
    expectAnswer(modern, wrapNotice(MessageTable::utf8(217)));
    expectAnswer(modern, wrapNotice(MessageTable::utf8(219)) + notice("/\xC3\xA9t\xC3\xA9.txt"));
    // The stored name of ア.txt begins with 0x83 and that of été.txt with 0xC3, so ア comes first.
    // Sorted by the UTF-8 text shown, 0xE3 against 0xC3, the order would be the other way round.
    say(modern, "/find .txt");
    expectAnswer(modern, wrapNotice(MessageTable::utf8(217)));
    // In the order of the stored names.
    expectAnswer(modern, wrapNotice(MessageTable::utf8(219)) + notice("/\xE3\x82\xA2.txt") +
                             notice("/\xC3\xA9t\xC3\xA9.txt"));
}

TEST_F(CommandsEndToEnd, SearchKeepsEveryoneBusyUntilItsWriterLeaves) {
    slowTree();
    TestClient searcher = f.connectListed("admin", "searcher");
    TestClient other = f.connectListed("guest", "other");
    say(searcher, "/find no such name");
    expectAnswer(searcher, notice(row(217)));
    // One search blocks commands for the whole server: the other user is refused, and so is the
    // searcher, even for /help.
    say(other, "/df");
    expectAnswer(other, notice(row(213)));
    say(searcher, "/help");
    expectAnswer(searcher, notice(row(213)));

    searcher.close();
    const auto left = Clock::now();
    // The wait gives up after two seconds, so a search that never ends fails the check below
    // instead of hanging the test.
    while (busy() && Clock::now() - left < 2s)
        std::this_thread::sleep_for(5ms);
    EXPECT_LT(Clock::now() - left, 1s) << "the search outlived its writer";
    // The flag alone is not enough; the user who was refused before must now get a real answer.
    say(other, "/netstat");
    expectAnswer(other, notice(row(222) + "download : 0 / upload : 0" + row(223)));
}

TEST_F(CommandsEndToEnd, StopDuringASearchIsPrompt) {
    slowTree();
    TestClient searcher = f.connectListed("guest", "searcher");
    say(searcher, "/find no such name");
    expectAnswer(searcher, notice(row(217)));
    // Without a search still running, the short stop measured below would prove nothing.
    ASSERT_TRUE(busy());
    const auto begin = Clock::now();
    f.stop();
    EXPECT_LT(Clock::now() - begin, 1s);
}

} // namespace
