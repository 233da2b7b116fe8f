/*
 * Runs the server as a process of its own in a temporary folder and judges it from outside, by its
 * exit code, output, log files, ports and web pages. The fixture prepares the folder and picks the
 * ports; a test usually writes the profile, starts the process, waits until it listens and then
 * stops it. Log files are read after wait() has returned, when the process can no longer add to
 * them. The protocol port, the transfer port and the web pages lie on port, port + 1 and port + 2,
 * so the three must be free together.
 */
#include "config/Version.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/TestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class ServerMainTest : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t port = freePortBlock();

    void SetUp() override { prepareWorkingFolder(dir.path()); }
    // The port is a parameter so that a test can put a wrong one in a profile and see which
    // setting wins.
    void writeProfile(const std::string& path, uint16_t profilePort) {
        writeFile(path, testProfile(profilePort));
    }
};

TEST_F(ServerMainTest, OptionTable) {
    const std::string usage = "usage: varnel-server [-f profile] [-p port] [-r file]\n"
                              "       varnel-server --help | --version\n";
    const std::string version = std::string("varnel-server ") + kVarnelVersion + "\n";
    // Arguments are counted from 1, so the lone -p after "-r x" is argument 3. Errors about short
    // options also give the character, those about long ones do not. In the second case --version
    // is acted on before the unknown -x is reached.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output; // "usage": the help text, which begins with the usage
        std::string error;  // before the usage, which follows every error
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"-p", "5", "--version", "-x"}, 0, version, ""},
        {{"--help"}, 0, "usage", ""},
        {{"-x"}, 2, "", "Error in argument 1, char 1: option not found x\n"},
        {{"-u", "5"}, 2, "", "Error in argument 1, char 1: option not found u\n"},
        {{"-r", "x", "-p"}, 2, "", "Error in argument 3, char 1: no argument for option p\n"},
        {{"-f"}, 2, "", "Error in argument 1, char 1: no argument for option f\n"},
        {{"-p", "5", "--verbose"}, 2, "", "Error in argument 3: option not found --verbose\n"},
        {{"--version=2"}, 2, "", "Error in argument 1: option not found --version=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        ServerProcess p(dir.path(), c.args);
        EXPECT_EQ(p.wait(), c.exitCode);
        if (c.output == "usage") {
            // rfind with position 0 matches at the very start or not at all, so this tests for a
            // prefix without searching the rest.
            EXPECT_EQ(p.standardOutput().rfind(usage, 0), 0u) << p.standardOutput();
            EXPECT_NE(p.standardOutput().find("SIGHUP"), std::string::npos);
        } else {
            EXPECT_EQ(p.standardOutput(), c.output);
        }
        EXPECT_EQ(p.standardError(), c.exitCode == 0 ? "" : c.error + usage);
        // A real start creates the Users folder. The cases share one directory, so a server
        // started by any of them would show up here.
        EXPECT_FALSE(fileExists(dir / "Users")) << "no server was started";
    }
}

TEST_F(ServerMainTest, PortOptionReplacesTheConfiguredPortUnlessItsLowBitsAreZero) {
    struct Case {
        uint16_t profilePort;
        // Kept as text because 65536 does not fit the 16 bits of a port: its low 16 bits are 0.
        std::string option;
        uint16_t expected;
    } cases[] = {
        {static_cast<uint16_t>(port + 1), std::to_string(port), port},
        {port, "65536", port}, // low 16 bits 0: the profile's port stays
        {port, "0", port},
    };
    for (const auto& c : cases) {
        writeProfile(dir / "data/varnel.ini", c.profilePort);
        ServerProcess p(dir.path(), {"-p", c.option});
        EXPECT_TRUE(p.waitListening(c.expected)) << c.option;
        EXPECT_TRUE(p.waitListening(static_cast<uint16_t>(c.expected + 1)))
            << c.option << ": the transfer port moves along";
        p.signal();
        // The process must be gone before the next case starts, because the cases use the same
        // ports.
        EXPECT_EQ(p.wait(), 0);
    }
}

TEST_F(ServerMainTest, ProfileOptionNamesTheProfileFile) {
    // The default profile gets another port, so a server that ignored -f would not be listening on
    // the one awaited below.
    writeProfile(dir / "data/varnel.ini", static_cast<uint16_t>(port + 1));
    writeProfile(dir / "other.ini", port);
    ServerProcess p(dir.path(), {"-f", "other.ini"});
    EXPECT_TRUE(p.waitListening(port));
    p.signal();
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServerMainTest, TerminationClosesEveryConnectionPromptly) {
    writeProfile(dir / "data/varnel.ini", port);
    ServerProcess p(dir.path(), {});
    ASSERT_TRUE(p.waitListening(port));
    TestClient a, b;
    ASSERT_TRUE(a.connect(port, "127.0.0.2"));
    ASSERT_TRUE(a.handshake());
    ASSERT_TRUE(b.connect(port, "127.0.0.3"));
    ASSERT_TRUE(b.handshake());
    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_TRUE(a.waitClosed(2000));
    EXPECT_TRUE(b.waitClosed(2000));
    EXPECT_EQ(p.wait(), 0);
    // One limit for both closed connections and the exit together. It is shorter than the 2000 ms
    // each wait allows, so a slow stop fails here even when the waits succeed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    std::string log = fileContents(dir / "log/varnel.log");
    EXPECT_NE(log.find("\tVarnel Server started\r\n"), std::string::npos);
    // These clients finished the handshake but did not log in, so they are logged as "guest" and
    // "unnamed".
    EXPECT_NE(log.find("\t127.0.0.2\tguest\tunnamed\r\n"), std::string::npos);
    EXPECT_NE(log.find("\t127.0.0.3\tguest\tunnamed\r\n"), std::string::npos);
    // The same lines go to standard output, with plain line ends.
    EXPECT_NE(p.standardOutput().find("\tVarnel Server started\n"), std::string::npos);
    EXPECT_TRUE(fileExists(dir / "Users/admin/UserData"));
}

TEST_F(ServerMainTest, StandardOutputThatNobodyReadsNeverStallsTheClients) {
    writeProfile(dir / "data/varnel.ini", port);
    int pipe[2];
    // Close-on-exec keeps the server from inheriting the read end, so the test alone holds it.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::fcntl(pipe[0], F_SETPIPE_SZ, 4096); // full after a few dozen lines
    // The write end becomes the server's standard output. The test then closes its own copy;
    // otherwise the read loop at the end would wait for more even after the server is gone.
    ServerProcess p(dir.path(), {}, {}, pipe[1]);
    ::close(pipe[1]);
    ASSERT_TRUE(p.waitListening(port));
    // Every connection adds a logout line; far more than the pipe holds.
    for (int i = 0; i < 300; ++i) {
        TestClient c;
        // A logout line has at least 25 bytes, so 300 of them make 7500 or more against the 4096
        // asked for the pipe. Without a reader, a server that waited on its output would stop
        // answering here.
        ASSERT_TRUE(c.connect(port, "127.0.0.2") && c.handshake()) << "stalled at " << i;
        c.close();
    }
    TestClient last;
    ASSERT_TRUE(last.connect(port, "127.0.0.3") && last.handshake());
    auto reply = last.login("op", std::string("admin"), "qorvu");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    // Nor does it hold up the stop.
    p.signal();
    // The pipe is still unread at this point, on purpose: it is emptied after the exit.
    EXPECT_EQ(p.wait(5000), 0);
    std::string output;
    char buffer[4096];
    // Ends when read returns 0, once the pipe is empty and its last writer is closed, or on an
    // error.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    ::close(pipe[0]);
    EXPECT_EQ(output.rfind("info\t", 0), 0u);
    EXPECT_NE(output.find("\tVarnel Server started\n"), std::string::npos);
}

// The rate table's trace reaches standard output while the server runs, not at the stop.
TEST_F(ServerMainTest, TheRateTableTraceIsWrittenWhenTheTableLoads) {
    writeProfile(dir / "data/varnel.ini", port);
    // The entries end in a carriage return alone, with no line feed.
    writeFile(dir / "data/rate.conf", "alice:4\rbob:2\r");
    ServerProcess p(dir.path(), {});
    ASSERT_TRUE(p.waitListening(port));
    const std::string trace = "loginName : alice rate: 4\nloginName : bob rate: 2\n";
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Output may arrive a little after the port opens, so this looks again every 10 ms for up to 3
    // seconds. The server has not been told to stop yet, so a trace written at exit would come too
    // late.
    while (p.standardOutput().find(trace) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::string output = p.standardOutput();
    EXPECT_NE(output.find(trace), std::string::npos) << output;
    // In order with the server-log lines.
    EXPECT_LT(output.find(trace), output.find("\tVarnel Server started\n")) << output;
    p.signal();
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServerMainTest, PortInUseIsLoggedAndTheProgramEnds) {
    // The protocol port or the transfer port above it.
    for (uint16_t taken : {port, static_cast<uint16_t>(port + 1)}) {
        SCOPED_TRACE(taken);
        int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The zeroed address means every local interface, so the port is taken whichever one the
        // server asks for.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(taken);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // On Linux two sockets with SO_REUSEADDR can share a port while neither listens. Listening
        // is what makes the port taken for certain.
        ASSERT_EQ(::listen(blocker, 1), 0);
        writeProfile(dir / "data/varnel.ini", port);
        // Clears the entry of the first round, which would otherwise satisfy the check in the
        // second. Removing a file that does not exist is not an error.
        std::filesystem::remove(dir / "log/error.log");
        ServerProcess p(dir.path(), {});
        // No signal is sent: the program has to end by itself.
        EXPECT_EQ(p.wait(), 1) << "a failure, for the service manager";
        ::close(blocker);
        std::string errors = fileContents(dir / "log/error.log");
        EXPECT_NE(errors.find(" main 245 exception caught in main: Address already in use\r\n"),
                  std::string::npos)
            << errors;
    }
}

// The pages on the port + 2 show the running server and can stop it.
TEST_F(ServerMainTest, WebPagesShowTheServerAndItsShutdownEndsTheProgram) {
    writeProfile(dir / "data/varnel.ini", port);
    ServerProcess p(dir.path(), {});
    const uint16_t web = static_cast<uint16_t>(port + 2);
    ASSERT_TRUE(p.waitListening(port));
    ASSERT_TRUE(p.waitListening(web));
    TestClient c;
    ASSERT_TRUE(c.connect(port) && c.handshake());
    // The nickname is markup, so the status page shows whether it escapes what users type.
    ASSERT_TRUE(c.login("<b>x</b>", std::string("admin"), "qorvu"));

    HttpResponse status = httpExchange(web, HttpRequest::get("/status.html").as("admin", "qorvu"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(status.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << status.body;
    EXPECT_EQ(status.body.find("<b>x</b>"), std::string::npos);
    EXPECT_EQ(httpExchange(web, HttpRequest::get("/status.html").as("admin", "wrong")).status, 401);

    // The confirmation is sent with a capital and surrounding spaces and still has to count as a
    // yes.
    HttpResponse done = httpExchange(
        web,
        HttpRequest::post("/shutdown.html", formBody({{"confirm", " Yes "}})).as("admin", "qorvu"));
    // The answer to the shutdown request must arrive in full before the program goes away.
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(p.wait(10000), 0) << "the program ends after a confirmed shutdown";
    EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerMainTest, RemoveOptionTrashesItsFileAfterTheStop) {
    writeProfile(dir / "data/varnel.ini", port);
    writeFile(dir / "server.pid", "1234\n");
    std::filesystem::create_directories(dir / "home");
    // Both variables point into the temporary folder, so the file lands in a trash there and not
    // in that of the user who runs the tests.
    ServerProcess p(dir.path(), {"-r", dir / "server.pid"},
                    {"XDG_DATA_HOME=" + (dir / "home"), "HOME=" + (dir / "home")});
    ASSERT_TRUE(p.waitListening(port));
    // The file has to survive the start; it is removed at the stop.
    EXPECT_TRUE(fileExists(dir / "server.pid"));
    p.signal();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(fileExists(dir / "server.pid"));
    // Moved to the trash, not deleted: the file turns up there under its own name.
    EXPECT_TRUE(fileExists(dir / "home/Trash/files/server.pid"));
}

} // namespace
