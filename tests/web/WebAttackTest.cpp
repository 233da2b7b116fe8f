// The web port of a running server under the attacks that used to work against it: guessing
// passwords, coming back from a banned address, and holding every connection with requests
// that never end.
#include "support/HttpClient.h"
#include "transfers/TransferFixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using transfertest::until;

// The account every fresh account store gives the operator.
const char* const kLogin = "admin";
const char* const kPassword = "qorvu";

// A connection that sends the start of a request, then one more header line at each trickle(),
// never the blank line that would end it.
class Trickler {
public:
    Trickler(uint16_t port, const std::string& source) : mHandle(httpConnect(port, source, 1000)) {
        send("GET /login.html HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    ~Trickler() {
        if (mHandle >= 0)
            ::close(mHandle);
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    void trickle() { send("X-Line-" + std::to_string(++mLines) + ": slow\r\n"); }
    // Whether the server has ended this connection (or never took it).
    bool closed() const {
        if (mHandle < 0)
            return true;
        pollfd p{mHandle, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) > 0 && ::recv(mHandle, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }

private:
    void send(const std::string& bytes) {
        if (mHandle >= 0)
            ::send(mHandle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    int mHandle;
    int mLines = 0;
};

using Tricklers = std::vector<std::unique_ptr<Trickler>>;

// perAddress connections from each of the addresses 127.0.1.1, 127.0.1.2, ...
Tricklers trickleFrom(uint16_t port, int addresses, int perAddress) {
    Tricklers tricklers;
    for (int a = 1; a <= addresses; ++a)
        for (int i = 0; i < perAddress; ++i)
            tricklers.push_back(std::make_unique<Trickler>(port, "127.0.1." + std::to_string(a)));
    return tricklers;
}

size_t openCount(const Tricklers& tricklers, size_t from, size_t count) {
    return static_cast<size_t>(std::count_if(tricklers.begin() + from,
                                             tricklers.begin() + from + count,
                                             [](const auto& t) { return !t->closed(); }));
}

class WebAttackTest : public transfertest::TransferTest {
protected:
    uint16_t webPort() const { return static_cast<uint16_t>(f.port() + 2); }

    int menuStatus(const std::string& source, const std::string& password) {
        return httpExchange(webPort(),
                            HttpRequest::get("/login.html").as(kLogin, password).from(source))
            .status;
    }

    // The operator asks for the menu from 127.0.0.1 (trying again while the connection is
    // refused) while the tricklers go on; true when the menu came within the time.
    bool operatorGetsIn(Tricklers& tricklers, std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        auto menu = std::async(std::launch::async, [&] {
            while (std::chrono::steady_clock::now() < deadline)
                if (httpExchange(webPort(), HttpRequest::get("/login.html").as(kLogin, kPassword),
                                 static_cast<int>(within.count()))
                        .status == 200)
                    return true;
            return false;
        });
        while (menu.wait_for(200ms) != std::future_status::ready)
            for (auto& t : tricklers)
                t->trickle();
        return menu.get();
    }

    // The lines of a log file that hold text.
    std::vector<std::string> linesWith(const std::string& logName, const std::string& text) {
        std::vector<std::string> lines;
        std::string log = f.log(logName);
        for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            if (log.substr(start, end - start).find(text) != std::string::npos)
                lines.push_back(log.substr(start, end - start));
        return lines;
    }
};

TEST_F(WebAttackTest, GuessingWebPasswordsBansTheAddressOnEveryPort) {
    startServer();
    const std::string guesser = "127.0.0.7";
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(menuStatus(guesser, "guess" + std::to_string(i)), 401) << i;

    EXPECT_EQ(menuStatus(guesser, kPassword), 403) << "the right password after ten wrong ones";
    EXPECT_EQ(httpExchange(webPort(), HttpRequest::get("/").from(guesser)).status, 403);
    TestClient hotline;
    EXPECT_FALSE(hotline.connect(f.port(), guesser.c_str()) && hotline.handshake());
    EXPECT_EQ(menuStatus("127.0.0.8", kPassword), 200) << "another address is not touched";

    std::vector<std::string> failures = linesWith("account.log", "Web login failed");
    ASSERT_EQ(failures.size(), 10u);
    EXPECT_NE(failures[0].find("\t127.0.0.7\tadmin\t\tWeb login failed\tadmin"), std::string::npos)
        << failures[0];
    EXPECT_EQ(f.log("account.log").find("guess"), std::string::npos) << "a password was logged";
    EXPECT_EQ(linesWith("varnel.log", "BAN\t").size(), 1u);
    EXPECT_EQ(linesWith("varnel.log", "127.0.0.7\tadmin\t\tguessing passwords").size(), 1u);
}

TEST_F(WebAttackTest, FailedLoginsOfBothPortsAddUp) {
    startServer();
    const char* guesser = "127.0.0.9";
    for (int i = 0; i < 5; ++i) {
        TestClient c = f.connect(guesser);
        ASSERT_TRUE(c.login("op", std::string(kLogin), "wrong"));
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(menuStatus(guesser, "wrong"), 401);
    EXPECT_EQ(menuStatus(guesser, kPassword), 200) << "nine failures ban nobody";
    EXPECT_EQ(menuStatus(guesser, "wrong"), 401);
    EXPECT_EQ(menuStatus(guesser, kPassword), 403);
}

TEST_F(WebAttackTest, EveryBanOfTheProtocolPortHoldsOnTheWebPort) {
    writeFile(f.dir() / "data/ban_list.txt", "127\\.0\\.0\\.12\r");
    startServer();
    f.onServer([](HLServer& s) {
        time_t now = std::time(nullptr);
        s.dataBase().addBan("127.0.0.13", "", 3600, now);         // an administrator's
        s.dataBase().addBan("127.0.0.14", "being a bot", 0, now); // an automatic one
        s.dataBase().addBan("127.0.0.15", "", 60, now - 120);     // over
    });
    struct Case {
        const char* source;
        int status;
    } cases[] = {{"127.0.0.12", 403},
                 {"127.0.0.13", 403},
                 {"127.0.0.14", 403},
                 {"127.0.0.15", 200},
                 {"127.0.0.16", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(httpExchange(webPort(), HttpRequest::get("/").from(c.source)).status, c.status);
        EXPECT_EQ(menuStatus(c.source, kPassword), c.status == 403 ? 403 : 200);
    }
}

// 32 connections from four addresses that each send a header line now and then: only a
// share of the connections is theirs, and the operator gets in at once.
TEST_F(WebAttackTest, AFewAddressesCannotHoldEveryConnection) {
    startServer();
    Tricklers tricklers = trickleFrom(webPort(), 4, 8);
    EXPECT_TRUE(operatorGetsIn(tricklers, 3s));
    for (size_t a = 0; a < 4; ++a)
        EXPECT_EQ(openCount(tricklers, a * 8, 8), 4u) << "address " << a + 1;
}

// Enough addresses to hold every connection: each is cut when its request time is up, however
// busy it keeps the line, and the operator's request, waiting meanwhile, is served then.
TEST_F(WebAttackTest, ARequestThatNeverEndsIsCutAtItsRequestTime) {
    startServer([](ServerConfig& c) { c.webRequestTime = 1; });
    Tricklers tricklers = trickleFrom(webPort(), 8, 4);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(until([&] { return openCount(tricklers, 0, 32) == 32; }, 500))
        << "every connection should be held";
    EXPECT_TRUE(operatorGetsIn(tricklers, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "served before a slot freed";
    EXPECT_TRUE(until([&] { return openCount(tricklers, 0, 32) == 0; }, 1000));
}

// The status page names a transfer's user as the request was accepted, not as the user has
// renamed itself since.
TEST_F(WebAttackTest, StatusShowsTheNameATransferWasAcceptedUnder) {
    startServer();
    sparseFile("large", 32u << 20);
    TestClient a = user("a", {DownloadFile, AnyName});
    transfertest::Ticket ticket = askDownload(a, "large", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = openRunning(*ticket.reference);

    HLPacket rename(TranSetUserInfo, 90);
    rename.addTextField(FieldUserName, "mallory");
    ASSERT_TRUE(a.send(rename));
    ASSERT_TRUE(until([&] {
        bool renamed = false;
        f.onServer([&](HLServer& s) {
            for (const auto& c : s.clients())
                renamed = renamed || c->displayName() == "mallory";
        });
        return renamed;
    }));
    std::string status =
        httpExchange(webPort(), HttpRequest::get("/status.html").as(kLogin, kPassword)).body;
    EXPECT_NE(status.find("<tr><td>a-nick</td><td>Download</td><td>large</td>"), std::string::npos)
        << status;
    EXPECT_EQ(status.find("<td>mallory</td><td>Download</td>"), std::string::npos);
}

} // namespace
