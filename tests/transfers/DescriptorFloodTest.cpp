// A server with few descriptors, as a guest would attack it: hundreds of silent connections to
// the transfer port, a hundred download requests never connected, and enough connections to
// the protocol port to use up every descriptor. The server keeps serving the connections it has
// without spinning, and a fresh login from another address works once the attack ends (or
// while it goes on, where the caps keep the descriptors free).
#include "TransferFixture.h"

#include "support/HttpClient.h"
#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

using namespace transfertest;

namespace {

using std::chrono::milliseconds;

class DescriptorFloodTest : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t port = freePortBlock();
    std::unique_ptr<ServerProcess> server;
    uint32_t task = 0;

    void SetUp() override {
        prepareWorkingFolder(dir.path());
        // The attacker paces its requests below the flood rule anyway.
        writeFile(dir / "data/varnel.ini",
                  "[ServerConfig]\nport=" + std::to_string(port) + "\nflood_count=0\n");
        writeFile(dir / "files/abc", patterned(1000));
    }

    void start(rlim_t soft, rlim_t hard) {
        server = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{},
                                                 std::vector<std::string>{}, -1,
                                                 ServerProcess::programPath(), rlimit{soft, hard});
        ASSERT_TRUE(server->waitListening(port));
    }
    uint16_t transferPort() const { return static_cast<uint16_t>(port + 1); }

    // A guest logged in from address; false when the server did not answer the login in time.
    bool guest(TestClient& client, const char* address) {
        if (!client.connect(port, address) || !client.handshake())
            return false;
        auto reply = client.login("guest", std::nullopt);
        return reply && reply->packet.errorCode() == 0;
    }
    // The reference of a raw download of abc, or none when refused.
    std::optional<uint32_t> askDownload(TestClient& client) {
        uint32_t t = ++task + 100;
        if (!client.send(downloadRequest(t, "abc", {}, std::nullopt, true)))
            return std::nullopt;
        for (auto reply = client.waitFor(0); reply; reply = client.waitFor(0))
            if (reply->packet.taskNumber() == t)
                return reply->packet.errorCode() == 0 ? reply->integer(FieldTransferRef)
                                                      : std::nullopt;
        ADD_FAILURE() << "no reply";
        return std::nullopt;
    }
    // Whether a log file of the server comes to hold text.
    bool logged(const std::string& name, const std::string& text) {
        return until(
            [&] { return fileContents(dir / ("log/" + name)).find(text) != std::string::npos; });
    }
    // The same for standard output, which gets every server-log line even when no descriptor
    // is left to open a log file with.
    bool printed(const std::string& text) {
        return until([&] { return server->standardOutput().find(text) != std::string::npos; });
    }
    // Processor time the server uses over the next ms milliseconds (it should be idle).
    int64_t cpuOver(int ms) {
        int64_t before = server->cpuMilliseconds();
        std::this_thread::sleep_for(milliseconds(ms));
        return server->cpuMilliseconds() - before;
    }
};

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The caps keep a transfer-port flood from four addresses to a quarter of the descriptors, and
// a hundred requests to eight waiting records: a new user logs in meanwhile.
TEST_F(DescriptorFloodTest, TransferPortFloodsLeaveRoomForLogins) {
    start(64, 160);
    EXPECT_TRUE(logged("varnel.log", "\tdescriptor limit 160 (raised from 64)\r\n"));
    EXPECT_TRUE(logged("varnel.log", "\ttransfer connections: at most 40, 12 per address\r\n"));

    const char* attackers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<TestClient> sessions(std::size(attackers));
    for (size_t i = 0; i < sessions.size(); ++i)
        ASSERT_TRUE(guest(sessions[i], attackers[i]));

    size_t accepted = 0;
    for (int i = 0; i < 100; ++i)
        accepted += askDownload(sessions[0]).has_value();
    EXPECT_EQ(accepted, 8u);

    std::vector<std::unique_ptr<TransferClient>> flood;
    for (const char* address : attackers) {
        for (int i = 0; i < 100; ++i) {
            flood.push_back(std::make_unique<TransferClient>());
            ASSERT_TRUE(flood.back()->connect(transferPort(), address));
        }
    }
    // The last one is over both caps; once it is closed, so is every other refused one.
    ASSERT_TRUE(flood.back()->waitClosed(5000));
    size_t kept = 0;
    for (auto& t : flood)
        kept += !t->waitClosed(0);
    EXPECT_EQ(kept, 40u);

    TestClient fresh;
    EXPECT_TRUE(guest(fresh, "127.0.0.6")) << "a new user logs in during the flood";
    EXPECT_TRUE(askDownload(fresh).has_value());
    EXPECT_FALSE(askDownload(sessions[0]).has_value()) << "the attacker is still answered";
    EXPECT_LE(occurrences(fileContents(dir / "log/varnel.log"), "transfer connections refused"),
              1u);
    server->signal();
    EXPECT_EQ(server->wait(), 0);
}

// Connections from many addresses would use up every descriptor: the listeners close those
// that would take the server's reserve, so the sessions already open are answered, the web
// pages still work and nothing spins; once the connections go, a new login and a transfer go
// through at once.
TEST_F(DescriptorFloodTest, ConnectionFloodsLeaveTheServerItsOwnDescriptors) {
    start(128, 128);
    TestClient keeper;
    ASSERT_TRUE(guest(keeper, "127.0.0.2"));

    std::vector<std::unique_ptr<TestClient>> flood;
    for (int a = 1; a <= 50; ++a) {
        std::string address = "127.0.1." + std::to_string(a);
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(flood.back()->connect(port, address.c_str()));
        }
    }
    ASSERT_TRUE(printed("\tconnections refused\t")) << "the flood reached the reserve";

    // A busy session, wakes the loop again and again; it is answered and nothing spins.
    int64_t cpuBefore = server->cpuMilliseconds();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(keeper.send(HLPacket(TranGetUserList, 1000 + i)));
        ASSERT_TRUE(keeper.waitFor(0)) << "the session already open is answered";
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_LT(server->cpuMilliseconds() - cpuBefore, 300) << "the server spins";
    EXPECT_EQ(
        httpExchange(static_cast<uint16_t>(port + 2), HttpRequest::get("/status.html")).status,
        401);
    EXPECT_LT(cpuOver(500), 150);

    flood.clear();
    TestClient fresh;
    EXPECT_TRUE(guest(fresh, "127.0.0.3")) << "a new user logs in once the flood has gone";
    std::optional<uint32_t> reference = askDownload(keeper);
    ASSERT_TRUE(reference);
    TransferClient transfer;
    ASSERT_TRUE(transfer.connect(transferPort(), "127.0.0.2"));
    ASSERT_TRUE(transfer.sendHandshake(*reference));
    EXPECT_EQ(transfer.readUntilClosed(5000), patterned(1000));

    std::string output = server->standardOutput();
    EXPECT_EQ(occurrences(output, "\tconnections refused\t"), 1u) << "one line a minute at most";
    EXPECT_EQ(occurrences(output, "ERROR"), 0u) << output;
    server->signal();
    EXPECT_EQ(server->wait(), 0);
}

// A socket bound to address, not connected yet.
int socketFrom(const char* address) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    return handle;
}

bool connectTo(int handle, uint16_t port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(handle, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
}

// Up to n bytes, until the peer closes or timeoutMs pass.
std::string receive(int handle, size_t n, int timeoutMs) {
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    while (bytes.size() < n) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{handle, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t got = ::recv(handle, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

int64_t processorMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class DescriptorExhaustionTest : public TransferTest {};

// However the process came to run out of descriptors (here its limit drops below what it has
// open), accept fails on both listeners: they rest instead of spinning, the session already
// open is answered, and once descriptors are free again the connections that waited meanwhile
// are taken within about a second.
TEST_F(DescriptorExhaustionTest, ListenersRestAndResumeWhenAcceptFails) {
    startServer([](ServerConfig& c) { c.floodCount = 0; });
    file("abc", patterned(1000));
    TestClient keeper = user("keeper", {DownloadFile});
    Ticket ticket = askDownload(keeper, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    const int login = socketFrom("127.0.0.3");
    const int transfer = socketFrom("127.0.0.1");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    bool connected = connectTo(login, f.port()) && connectTo(transfer, transferPort());
    int64_t cpuBefore = processorMilliseconds();
    bool answered = true;
    for (int i = 0; i < 20 && answered; ++i) {
        answered = keeper.send(HLPacket(TranGetUserList, 1000 + i)) && keeper.waitFor(0);
        std::this_thread::sleep_for(milliseconds(50));
    }
    int64_t cpu = processorMilliseconds() - cpuBefore;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(answered) << "the session already open is answered";
    EXPECT_LT(cpu, 300) << "the loop spins";

    std::vector<uint8_t> hello = TestClient::handshakeBytes();
    ASSERT_EQ(::send(login, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(receive(login, 8, 3000), std::string("TRTP\0\0\0\0", 8));
    std::string opening = TransferClient::handshakeBytes(*ticket.reference, 0);
    ASSERT_EQ(::send(transfer, opening.data(), opening.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(opening.size()));
    EXPECT_TRUE(receive(transfer, 1001, 5000) == patterned(1000));
    ::close(login);
    ::close(transfer);
}

} // namespace
