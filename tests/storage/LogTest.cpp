/*
 * Checks the exact bytes that the logging calls put into their files and pass to the view sink.
 * The fixture points the log at a fresh folder, fixes the clock and the time zone and collects
 * view lines in a vector, so the tests can compare whole lines instead of patterns. Folder, clock
 * and sink are set through free functions and outlast a single test, which is why the fixture
 * undoes them and why the test of an unconfigured log runs in a process of its own.
 */
#include "storage/Log.h"
#include "support/LocalTime.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// tzset makes the C library read TZ again; without it a later localtime_r may go on using the old
// zone.
void setTimeZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Month, day, hour, minute and second are all below ten and month and day differ, so lost zero
// padding or swapped fields would show in the stamp.
const time_t kNow = utcTime(2027, 1, 3, 9, 5, 7);
// The blank at the end belongs to the stamp, so tab-separated lines have a blank before the tab
// that follows it.
const std::string kStamp = "09:05:07  01/03/2027 ";

// Every test writes into a folder of its own with a fixed clock and records the view.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv returns null when TZ is not set. mSavedZone then stays empty, and TearDown
        // removes the variable instead of leaving it set to some text.
        if (const char* zone = std::getenv("TZ"))
            mSavedZone = zone;
        setTimeZone("UTC");
        setLogPath(mDir.path() + "/");
        setLogClockForTesting([] { return kNow; });
        // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
        // Each view is copied into a string, because the text behind it need not outlive the call.
        setLogViewSink([this](std::string_view line) { mView.emplace_back(line); });
    }

    void TearDown() override {
        setLogViewSink(nullptr);
        setLogClockForTesting(nullptr);
        // A subfolder that is not there: lines logged after this test reach no file, the behaviour
        // that MissingFolderDropsFileLinesButNotTheView checks.
        setLogPath(mDir / "gone/");
        if (mSavedZone) {
            setTimeZone(mSavedZone->c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }

    std::string file(const std::string& name) const { return fileContents(mDir / name); }

    TempDir mDir;
    std::vector<std::string> mView;
    std::optional<std::string> mSavedZone;
};

TEST_F(LogTest, StampIsLocalTime) {
    EXPECT_EQ(logStamp(kNow), kStamp);
    // An hour past noon and a day above 12 pin down the 24-hour clock and the month standing
    // before the day.
    EXPECT_EQ(logStamp(utcTime(2026, 12, 21, 13, 45, 2)), "13:45:02  12/21/2026 ");
    // POSIX zone offsets count westward, so JST-9 is nine hours ahead of UTC: 09:05:07 becomes
    // 18:05:07, and 20:00 on December 31 becomes 05:00 on January 1, which moves day, month and
    // year at once.
    setTimeZone("JST-9");
    EXPECT_EQ(logStamp(kNow), "18:05:07  01/03/2027 ");
    EXPECT_EQ(logStamp(utcTime(2026, 12, 31, 20, 0, 0)), "05:00:00  01/01/2027 ");
    setTimeZone("UTC");
}

TEST_F(LogTest, ServerLineGoesToViewAndFile) {
    logServer("info", "Varnel Server started");
    // The list form puts a tab between its fields; the kind stands before the stamp in both forms.
    logServer("BAN", {"192.0.2.1", "UserSetting"});
    const std::string expected = "info\t" + kStamp + "\tVarnel Server started\r\n" + "BAN\t" +
                                 kStamp + "\t192.0.2.1\tUserSetting\r\n";
    EXPECT_EQ(file("varnel.log"), expected);
    ASSERT_EQ(mView.size(), 2u);
    EXPECT_EQ(mView[0] + mView[1], expected);
}

TEST_F(LogTest, SpecialLogsWriteTheirFileAndAServerLine) {
    const LogSubject who{"192.0.2.7", "alice", "Alice A"};
    const std::string fields = "192.0.2.7\talice\tAlice A";
    struct Case {
        std::function<void()> write;
        const char* fileName;
        const char* kind;
        std::string tail; // the fields after the subject's
    };
    const std::vector<Case> cases = {
        {[&] { logAccount(who, "Create", "bob"); }, "account.log", "account", "\tCreate\tbob"},
        {[&] { logConnect(who); }, "connect.log", "connect", ""},
        {[&] { logDownload(who, "pics/a.jpg"); }, "download.log", "download", "\tpics/a.jpg"},
        // Client bytes are never a format.
        {[&] { logUpload(who, "100%s%n.txt"); }, "upload.log", "upload", "\t100%s%n.txt"},
    };
    // varnel.log grows over all the cases while mView is cleared before each one, so the expected
    // server lines are gathered here and compared after the loop.
    std::string serverLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        mView.clear();
        c.write();
        EXPECT_EQ(file(c.fileName), kStamp + "\t" + fields + c.tail + "\r\n");
        // The server line is the line of the special file with the kind and a tab in front.
        std::string line = std::string(c.kind) + "\t" + kStamp + "\t" + fields + c.tail + "\r\n";
        EXPECT_EQ(mView, std::vector<std::string>{line});
        serverLog += line;
    }
    EXPECT_EQ(file("varnel.log"), serverLog);
}

TEST_F(LogTest, ClientBytesCannotAddColumnsLinesOrControlSequences) {
    // Each control byte becomes one question mark, so CR LF gives two and an escape sequence keeps
    // its printable rest. Bytes from 0x80 up are left alone, since they may be halves of
    // double-byte characters.
    struct Case {
        std::string given;
        std::string logged;
    } cases[] = {
        {"tab\tin name", "tab?in name"},
        {"line\r\nbreak", "line??break"},
        {"\x1b]0;owned\x07\x1b[2J", "?]0;owned??[2J"},
        {"del\x7f", "del?"},
        {std::string("cut\0after", 9), "cut"},                    // as a C string ends
        {"\x83\x65\x83\x58\x83\x67", "\x83\x65\x83\x58\x83\x67"}, // CP932 passes unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        EXPECT_EQ(logSafe(c.given), c.logged);
        mView.clear();
        logConnect({"192.0.2.7", c.given, c.given});
        logServer("logout", {"192.0.2.7", c.given, "x"});
        logError("HLDataBase", 1, "Error writing account file %s : %s", c.given.c_str(), "denied");
        // logError receives a C string, so a zero byte ends the text before the log sees it, and
        // the expected text is cut at the same place. Without a zero byte find gives npos and
        // substr keeps everything.
        std::string cut = c.given.substr(0, c.given.find('\0'));
        EXPECT_EQ(mView,
                  (std::vector<std::string>{
                      "connect\t" + kStamp + "\t192.0.2.7\t" + c.logged + "\t" + c.logged + "\r\n",
                      "logout\t" + kStamp + "\t192.0.2.7\t" + c.logged + "\tx\r\n",
                      "ERROR\t" + kStamp + " HLDataBase 1 Error writing account file " +
                          logSafe(cut) + " : denied\r\n"}));
    }
    // Every file line keeps its own columns and ends where it should.
    EXPECT_EQ(file("connect.log").find('\n'), file("connect.log").find("\r\n") + 1);
}

TEST_F(LogTest, ErrorLogLines) {
    logError("HLServer", 433, "socket error in server loop");
    logError("HLTransfer", 12, "error opening download file: %s", "a%sb");
    // The argument contains a %s itself. It must come out as plain text, which fails if the
    // finished message is ever used as a format again.
    const std::string fileText = kStamp + " HLServer 433 socket error in server loop\r\n" + kStamp +
                                 " HLTransfer 12 error opening download file: a%sb\r\n";
    EXPECT_EQ(file("error.log"), fileText);
    // Two blanks between the year and the source: the stamp's own and the separator.
    EXPECT_EQ(file("error.log").substr(0, 31), "09:05:07  01/03/2027  HLServer ");
    const std::string viewText = "ERROR\t" + kStamp +
                                 " HLServer 433 socket error in server loop\r\n" + "ERROR\t" +
                                 kStamp + " HLTransfer 12 error opening download file: a%sb\r\n";
    EXPECT_EQ(file("varnel.log"), viewText);
    ASSERT_EQ(mView.size(), 2u);
    EXPECT_EQ(mView[0] + mView[1], viewText);
}

TEST_F(LogTest, ErrorMessageIsCutAt1023Bytes) {
    std::string longText(5000, 'x');
    logError("main", 7, "fatal exception %s", longText.c_str());
    // "fatal exception " takes 16 bytes, so 1023 - 16 = 1007 of the 5000 x's remain. The limit
    // covers the formatted message alone: stamp, source, number and line end come on top.
    std::string message = "fatal exception " + std::string(1023 - 16, 'x');
    EXPECT_EQ(file("error.log"), kStamp + " main 7 " + message + "\r\n");
    EXPECT_EQ(mView, std::vector<std::string>{"ERROR\t" + kStamp + " main 7 " + message + "\r\n"});
}

TEST_F(LogTest, MissingFolderDropsFileLinesButNotTheView) {
    setLogPath(mDir / "missing/");
    logServer("info", "hello");
    logConnect({"192.0.2.7", "guest", "Guest"});
    logError("main", 1, "oops");
    // An empty parent shows that neither a log file nor the missing folder itself was created.
    EXPECT_TRUE(std::filesystem::is_empty(mDir.path()));
    ASSERT_EQ(mView.size(), 3u);
    EXPECT_EQ(mView[0], "info\t" + kStamp + "\thello\r\n");
    EXPECT_EQ(mView[1], "connect\t" + kStamp + "\t192.0.2.7\tguest\tGuest\r\n");
    EXPECT_EQ(mView[2], "ERROR\t" + kStamp + " main 1 oops\r\n");
}

TEST(LogBeforeConfiguration, LinesGoToTheViewOnly) {
    // A fresh process, so that no earlier test has set a log folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child moves into an empty folder, so a log file opened under a relative name would be
    // found by is_empty. Its findings are folded into ok and come back as the exit status. _Exit
    // runs no destructors, so the folder is removed by hand before it.
    EXPECT_EXIT(
        {
            TempDir dir;
            bool ok = ::chdir(dir.path().c_str()) == 0;
            std::string seen;
            setLogViewSink([&](std::string_view line) { seen.append(line); });
            logServer("info", "early");
            logError("main", 1, "early failure");
            logConnect({"192.0.2.7", "guest", "Guest"});
            ok = ok && seen.rfind("info\t", 0) == 0 &&
                 seen.find("\r\nERROR\t") != std::string::npos &&
                 seen.find("\r\nconnect\t") != std::string::npos &&
                 std::filesystem::is_empty(dir.path());
            setLogViewSink(nullptr);
            std::filesystem::remove_all(dir.path());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, ConcurrentWritersWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The sink appends to mView without a lock, so this test also relies on the log calling
        // the sink from one thread at a time.
        threads.emplace_back([t] {
            // Long texts make a torn or interleaved line easy to see.
            std::string text(2000 + t * 500, static_cast<char>('a' + t));
            std::string login = "user" + std::to_string(t);
            for (int i = 0; i < kEntries; ++i) {
                logServer("info", text);
                logConnect({"127.0.0.1", login, text});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    // Every thread has its own letter and length, from 2000 a's to 5500 h's, and the fixed clock
    // makes its 300 repeats identical. That leaves 16 distinct lines in varnel.log and 8 in
    // connect.log, and a torn line would appear as an extra key.
    std::map<std::string, int> expected;
    std::map<std::string, int> expectedConnect;
    for (int t = 0; t < kThreads; ++t) {
        std::string text(2000 + t * 500, static_cast<char>('a' + t));
        std::string fields = "127.0.0.1\tuser" + std::to_string(t) + "\t" + text;
        expected["info\t" + kStamp + "\t" + text] = kEntries;
        expected["connect\t" + kStamp + "\t" + fields] = kEntries;
        expectedConnect[kStamp + "\t" + fields] = kEntries;
    }
    auto countLines = [](const std::string& text) {
        std::map<std::string, int> lines;
        size_t start = 0;
        // start ends up just past the last CRLF, so it equals the size only if nothing follows:
        // for "a\r\nb" it stops at 3 of 4.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            ++lines[text.substr(start, end - start)];
        EXPECT_EQ(start, text.size()) << "the file ends in a partial line";
        return lines;
    };
    std::string serverLog = file("varnel.log");
    EXPECT_EQ(countLines(serverLog), expected);
    EXPECT_EQ(countLines(file("connect.log")), expectedConnect);

    // The view saw the same lines in the same order as the file.
    std::string view;
    for (const auto& line : mView)
        view += line;
    EXPECT_TRUE(view == serverLog); // not EXPECT_EQ: a failure would print megabytes
}

} // namespace
