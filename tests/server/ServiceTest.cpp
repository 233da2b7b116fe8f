// What a service manager relies on: a first start in an empty folder, and SIGHUP.
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls every 20 ms for up to five seconds and returns as soon as the condition holds. The steady
// clock keeps a change of the system time from stretching or cutting the wait. The condition runs
// in the calling thread, so it may capture locals by reference.
bool eventually(const std::function<bool()>& condition) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (condition())
            return true;
    // One last check after the deadline, so that a condition met during the final sleep still
    // counts.
    return condition();
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The error code of a login as admin, or -1 when no reply came.
int64_t adminLogin(uint16_t port, const std::string& password) {
    TestClient c;
    if (!c.connect(port) || !c.handshake())
        return -1;
    auto reply = c.login("op", std::string("admin"), password);
    return reply ? static_cast<int64_t>(reply->packet.errorCode()) : -1;
}

// Three starts in turn on one port: two in the same folder, then one in a fresh folder. Each
// server has to exit before the next can listen, which is why every block ends by waiting for its
// process.
TEST(FirstStart, AnEmptyFolderGetsItsFoldersAndAnAdminWithARandomPasswordOnce) {
    TempDir dir;
    const uint16_t port = freePortBlock();
    const std::string passwordFile = dir / "data/admin-password";
    std::string password;
    {
        // The folder holds no profile yet, so the port has to come from the command line.
        ServerProcess p(dir.path(), {"-p", std::to_string(port)});
        ASSERT_TRUE(p.waitListening(port));
        for (const char* folder : {"data", "files", "log", "Users/admin", "Users/guest"})
            EXPECT_TRUE(std::filesystem::is_directory(dir / folder)) << folder;

        password = fileContents(passwordFile);
        // 17 is a password of 16 characters and its newline. This has to be an ASSERT, because
        // back() and pop_back() are undefined on an empty string.
        ASSERT_EQ(password.size(), 17u) << password;
        EXPECT_EQ(password.back(), '\n');
        password.pop_back();
        // The set leaves out l, I, O, 0 and 1, which are easily mistaken for one another when read
        // off a screen.
        EXPECT_EQ(
            password.find_first_not_of("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
            std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(passwordFile.c_str(), &st), 0);
        // st_mode also carries the file type, so the mask keeps just the permission bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the server's user may read it";
        const std::string said = "random password " + password + "; it is also in data/";
        EXPECT_NE(fileContents(dir / "log/varnel.log").find(said), std::string::npos);

        // Error code 0 shows that the word in the file is the one the account really takes, not
        // merely one of the right form.
        EXPECT_EQ(adminLogin(port, password), 0);
        EXPECT_NE(adminLogin(port, "qorvu"), 0) << "no fixed word opens the server";
        p.signal();
        EXPECT_EQ(p.wait(), 0);
    }
    {
        // The next start keeps the account and the file and tells nobody the password again.
        ServerProcess p(dir.path(), {"-p", std::to_string(port)});
        ASSERT_TRUE(p.waitListening(port));
        EXPECT_EQ(adminLogin(port, password), 0);
        p.signal();
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(fileContents(passwordFile), password + "\n");
        // The log spans both starts, so one match is the line of the first; a second announcement
        // would make it two, and a log emptied at the start would make it none.
        EXPECT_EQ(countOf(fileContents(dir / "log/varnel.log"), "random password"), 1u);
        EXPECT_EQ(p.standardOutput().find("random password"), std::string::npos);
    }
    {
        // A second empty folder must give a different password, which rules out one that is the
        // same for every installation.
        TempDir other;
        ServerProcess p(other.path(), {"-p", std::to_string(port)});
        ASSERT_TRUE(p.waitListening(port));
        p.signal();
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(fileContents(other / "data/admin-password"), password + "\n");
    }
}

TEST(FirstStart, AnAdminPasswordSettingIsUsedAsGivenAndNotWrittenAnywhere) {
    TempDir dir;
    prepareWorkingFolder(dir.path());
    const uint16_t port = freePortBlock();
    writeFile(dir / "data/varnel.ini", testProfile(port));
    ServerProcess p(dir.path(), {});
    ASSERT_TRUE(p.waitListening(port));
    EXPECT_EQ(adminLogin(port, kTestAdminPassword), 0);
    p.signal();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(fileExists(dir / "data/admin-password"));
    // Read after the process has ended, so lines written while stopping are covered too.
    EXPECT_EQ(fileContents(dir / "log/varnel.log").find(kTestAdminPassword), std::string::npos);
}

// logrotate moves the files and sends SIGHUP; an operator edits the profile and sends SIGHUP.
TEST(Hangup, NewLinesGoToNewFilesAndTheSettingsApplyWithNoClientDropped) {
    TempDir dir;
    prepareWorkingFolder(dir.path());
    const uint16_t port = freePortBlock();
    // The pages are served two ports above the protocol port.
    const uint16_t web = static_cast<uint16_t>(port + 2);
    const std::string profile = dir / "data/varnel.ini";
    writeFile(profile, testProfile(port, "name=First\n"));
    ServerProcess p(dir.path(), {});
    ASSERT_TRUE(p.waitListening(port));
    ASSERT_TRUE(p.waitListening(web));

    // This client logs in before the signal and stays connected to the end, where its chat line
    // shows that it was kept. Each client uses a loopback address of its own, so that a ban or a
    // log line can single one out.
    TestClient a;
    ASSERT_TRUE(a.connect(port, "127.0.0.2") && a.handshake());
    ASSERT_TRUE(a.login("a", std::string("admin"), kTestAdminPassword));
    EXPECT_NE(httpExchange(web, HttpRequest::get("/")).body.find("Welcome to First"),
              std::string::npos);

    const std::vector<std::string> moved = {"varnel.log", "connect.log"};
    std::vector<std::string> before;
    for (const std::string& name : moved) {
        ASSERT_TRUE(fileExists(dir / ("log/" + name))) << name;
        // Renaming does not disturb a file that is already open: until the server opens its logs
        // anew, its lines keep going into the .1 file.
        ASSERT_EQ(
            std::rename((dir / ("log/" + name)).c_str(), (dir / ("log/" + name + ".1")).c_str()),
            0);
        // The baseline for the comparison at the end. Put nothing that makes the server log
        // between here and the signal, or the line lands in the moved file and the comparison
        // fails.
        before.push_back(fileContents(dir / ("log/" + name + ".1")));
    }
    // The port changes only at the next start; a number that is none is reported where it is.
    writeFile(profile, testProfile(port + 10, "name=Second\nmax_download=lots\n"));
    writeFile(dir / "data/ban_list.txt", "127\\.0\\.0\\.4\r");
    // Profile and ban list are both in place before the signal, so a single SIGHUP has to pick up
    // the two of them.
    p.signal(SIGHUP);
    // The signal is handled in another process, hence the polling. Finding the message under the
    // old name shows that the log was reopened as well as the profile reread.
    ASSERT_TRUE(eventually([&] {
        return fileContents(dir / "log/varnel.log")
                   .find("\tsettings reread from data/varnel.ini\r\n") != std::string::npos;
    })) << p.standardOutput();
    EXPECT_NE(fileContents(dir / "log/error.log")
                  .find("data/varnel.ini line 5, key max_download: \"lots\" is not a number; it "
                        "reads as 0\r\n"),
              std::string::npos);

    EXPECT_NE(httpExchange(web, HttpRequest::get("/")).body.find("Welcome to Second"),
              std::string::npos);
    TestClient b;
    ASSERT_TRUE(b.connect(port, "127.0.0.3") && b.handshake()) << "still on its port";
    ASSERT_TRUE(b.login("b", std::string("admin"), kTestAdminPassword));
    // Shows that the second log was reopened too. It is polled because b's reply may arrive before
    // the line is in the file.
    EXPECT_TRUE(eventually([&] {
        return fileContents(dir / "log/connect.log").find("\t127.0.0.3\tadmin\tb\r\n") !=
               std::string::npos;
    }));

    TestClient banned;
    // The TCP connection itself still succeeds; the ban shows in the server closing it.
    ASSERT_TRUE(banned.connect(port, "127.0.0.4"));
    EXPECT_TRUE(banned.waitClosed()) << "the ban list was read again";

    // a is still there: its chat line comes back to it.
    HLPacket line(TranChatSend);
    line.addTextField(FieldData, "still here");
    ASSERT_TRUE(a.send(line));
    auto echoed = a.waitFor(TranChatMessage);
    ASSERT_TRUE(echoed);
    EXPECT_NE(echoed->text(FieldData).value_or("").find("still here"), std::string::npos);

    // Compared this late on purpose: b's login has been logged since the signal, and that line
    // must be in the new file alone.
    for (size_t i = 0; i < moved.size(); ++i)
        EXPECT_EQ(fileContents(dir / ("log/" + moved[i] + ".1")), before[i])
            << moved[i] << " got lines after it was moved";
    p.signal();
    EXPECT_EQ(p.wait(), 0);
}

} // namespace
