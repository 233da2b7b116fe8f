/*
 * Runs a real web server on the loopback address against an in-memory backend and checks what
 * comes back over HTTP together with what reached the backend. The fixture starts a server for
 * each test and collects its log lines; requests go out through the HTTP client helpers, the
 * server calls the fake backend, and the fake records saves, broadcasts, stops and failed logins
 * under its own lock. Tests read those records once the answer has arrived. Several expected
 * bodies are built with the page functions themselves, so those tests check which page is served
 * to whom, while literal strings pin down escaping and encoding.
 */
#include "web/WebServer.h"

#include "storage/Log.h"
#include "support/HttpClient.h"
#include "support/LocalTime.h"
#include "web/WebBackend.h"
#include "web/WebPages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One fixed moment serves as both the server's clock and the base of the fake's times. Pages that
// show elapsed time therefore come out the same on every run: the user last active at kNow - 5 is
// shown as "5 secs".
const time_t kNow = localTime(2026, 12, 21, 13, 0);

// The server's side, as the server core will be: every call takes its lock (here the fake's
// own), copies, and lets go.
class FakeBackend : public WebBackend {
public:
    // The name, nickname and board text hold angle brackets on purpose, so that a page that
    // forgets to escape them fails a test. The fields are written without the lock because no
    // server thread can know the object yet.
    FakeBackend() {
        mConfig.name = "Kelda <test>";
        mStatus.serverName = mConfig.name;
        mStatus.startTime = kNow - 60;
        mStatus.users = {{1, 0, 128, "127.0.0.1", "admin", "Ad<min>", true, kNow - 5}};
        mBoard = "first <post>\rsecond";
        addAccount("admin", "right", "Admin \"Root\"",
                   {GetClientInfo, ReadNews, ModifyAccount, Broadcast});
        addAccount("plain", "pw", "Plain", {});
    }

    // Adding a login that exists replaces its password and account. An empty list of bits gives an
    // account that can log in but has no access bit set, which is what "plain" is for.
    void addAccount(const std::string& login, const std::string& password, const std::string& name,
                    std::vector<unsigned> bits) {
        WebAccount account{login, name, {}};
        for (unsigned bit : bits)
            account.access.set(bit);
        std::lock_guard lock(mLock);
        mAccounts[login] = {password, account};
    }

    bool isBanned(const WebPeer& peer) override {
        std::lock_guard lock(mLock);
        return mBanned.count(peer.text) != 0;
    }
    void loginFailed(const WebPeer& peer, const std::string& login) override {
        std::lock_guard lock(mLock);
        mFailures.push_back(peer.text + " " + login);
    }
    // An unknown login and a wrong password give the same empty result. The call is counted before
    // the lookup, so failures count too, and so do the calls tests make themselves to build an
    // expected page.
    std::optional<WebAccount> checkAccount(const std::string& login,
                                           const std::string& password) override {
        std::lock_guard lock(mLock);
        ++mChecks;
        auto it = mAccounts.find(login);
        if (it == mAccounts.end() || it->second.first != password)
            return std::nullopt;
        return it->second.second;
    }
    WebStatus status() override {
        std::lock_guard lock(mLock);
        return mStatus;
    }
    std::string boardText() override {
        std::lock_guard lock(mLock);
        return mBoard;
    }
    std::vector<NewsTreeItem> threadedNews() override { return {}; }
    ServerConfig configuration() override {
        std::lock_guard lock(mLock);
        return mConfig;
    }
    // Counts each edit that gets here, even one that changes nothing, so saves() == 0 shows that a
    // request was turned away before it reached the backend. Only mConfig changes; mStatus keeps
    // the name it was given at construction.
    void applyConfiguration(const ConfigEdit& edit) override {
        std::lock_guard lock(mLock);
        applyConfigEdit(mConfig, edit);
        ++mSaves;
    }
    void broadcast(const std::string& text) override {
        std::lock_guard lock(mLock);
        mBroadcasts.push_back(text);
    }
    // Only records the request and wakes waitStopped(). The web server keeps running until the
    // test itself calls its stop().
    void stop() override {
        std::lock_guard lock(mLock);
        ++mStops;
        mStopped.notify_all();
    }

    void ban(const std::string& address) {
        std::lock_guard lock(mLock);
        mBanned.insert(address);
    }
    // Empties the list as it reads it, so a loop over cases sees just the failures of the current
    // case.
    std::vector<std::string> takeFailures() {
        std::lock_guard lock(mLock);
        return std::exchange(mFailures, {});
    }
    int checks() {
        std::lock_guard lock(mLock);
        return mChecks;
    }
    int saves() {
        std::lock_guard lock(mLock);
        return mSaves;
    }
    std::vector<std::string> broadcasts() {
        std::lock_guard lock(mLock);
        return mBroadcasts;
    }
    int stops() {
        std::lock_guard lock(mLock);
        return mStops;
    }
    // The condition is tested before sleeping, so a stop() that came first is not missed. The wait
    // lets go of mLock, without which stop() could not get in, and gives up with false after three
    // seconds.
    bool waitStopped() {
        std::unique_lock lock(mLock);
        return mStopped.wait_for(lock, 3s, [this] { return mStops > 0; });
    }

private:
    // Guards the fields below, which server threads and the test's thread both touch. It is not
    // recursive: a method holding it must not call another method here that takes it.
    std::mutex mLock;
    std::condition_variable mStopped;
    // Login to password and account; the password stays out of the WebAccount that is handed to
    // the server.
    std::map<std::string, std::pair<std::string, WebAccount>> mAccounts;
    WebStatus mStatus;
    std::string mBoard;
    ServerConfig mConfig;
    int mSaves = 0;
    std::vector<std::string> mBroadcasts;
    int mStops = 0;
    std::set<std::string> mBanned;
    std::vector<std::string> mFailures; // address and login of each
    int mChecks = 0;
};

// Each test gets a new fixture, and with it a new backend, server and log, so counts start from
// zero and no test depends on another's changes.
class WebServerTest : public ::testing::Test {
protected:
    // The sink goes in before the server starts, or the start line that the first test looks for
    // would be lost. It may be called from server threads, hence the lock around mLog.
    void SetUp() override {
        setLogViewSink([this](std::string_view line) {
            std::lock_guard lock(mLogLock);
            mLog.emplace_back(line);
        });
        WebServer::Settings settings;
        settings.address = "127.0.0.1";
        settings.clock = [] { return kNow; };
        mWeb = std::make_unique<WebServer>(mBackend, settings);
        ASSERT_TRUE(mWeb->start());
    }
    // The server goes first, while the sink and the log it writes to still exist. Left to the
    // destructors the order would be wrong: mLog and mLogLock are declared after mWeb and so would
    // be destroyed before it.
    void TearDown() override {
        mWeb.reset();
        setLogViewSink(nullptr);
    }

    uint16_t port() const { return mWeb->port(); }
    // The origin a browser would name for a page loaded straight from this server. It includes the
    // port, since another port on the same host is another origin.
    std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(port()); }

    HttpResponse get(const std::string& path) {
        return httpExchange(port(), HttpRequest::get(path));
    }
    HttpResponse adminGet(const std::string& path) {
        return httpExchange(port(), HttpRequest::get(path).as("admin", "right"));
    }
    // A POST as the site's own form sends it from a current browser.
    HttpRequest adminPostRequest(const std::string& path, const std::string& body) {
        return HttpRequest::post(path, body)
            .as("admin", "right")
            .with("Origin", ownOrigin())
            .with("Sec-Fetch-Site", "same-origin");
    }
    HttpResponse adminPost(const std::string& path, const std::string& body) {
        return httpExchange(port(), adminPostRequest(path, body));
    }

    // The server-log lines of a kind, their kind and stamp taken off, since the last call for
    // that kind.
    std::vector<std::string> takeLog(const std::string& kind) {
        std::lock_guard lock(mLogLock);
        std::vector<std::string> texts;
        // The predicate does two jobs: it copies the text of each matching line and has the line
        // erased. Lines of other kinds stay for a later call.
        std::erase_if(mLog, [&](const std::string& line) {
            // The tab is part of the comparison, so a kind does not match a longer one that merely
            // begins with it.
            if (line.compare(0, kind.size() + 1, kind + "\t") != 0)
                return false;
            size_t text = line.find('\t', kind.size() + 1) + 1;
            texts.push_back(line.substr(text, line.size() - text - 2)); // without CR LF
            return true;
        });
        return texts;
    }

    FakeBackend mBackend;
    std::unique_ptr<WebServer> mWeb;
    std::mutex mLogLock;
    std::vector<std::string> mLog;
};

TEST_F(WebServerTest, StartWritesItsAddressAndATakenPortFails) {
    EXPECT_EQ(takeLog("info"),
              std::vector<std::string>{"Varnel web server started. http://localhost:" +
                                       std::to_string(port())});
    // The second server shares the backend but asks for the port already in use. Its failed start
    // must leave it not running and the first one undisturbed.
    WebServer::Settings settings;
    settings.address = "127.0.0.1";
    settings.port = port();
    WebServer second(mBackend, settings);
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(get("/").status, 200); // the first one still serves
}

TEST_F(WebServerTest, AuthenticationRefusesAllButAnAccountsOwnPassword) {
    struct Case {
        const char* what;
        std::optional<std::pair<std::string, std::string>> credentials;
        // Control bytes appear here as '?', so a login with a tab or an escape in it can neither
        // add a field to the log line nor reach a terminal as a command.
        std::string logged; // the "Web" line: address TAB login
        int status;
    } cases[] = {
        {"none", std::nullopt, "127.0.0.1\t", 401},
        {"guest", {{"guest", "guest"}}, "127.0.0.1\tguest", 401},
        {"empty password", {{"admin", ""}}, "127.0.0.1\tadmin", 401},
        {"unknown login", {{"nobody", "right"}}, "127.0.0.1\tnobody", 401},
        {"wrong password", {{"admin", "wrong"}}, "127.0.0.1\tadmin", 401},
        {"control bytes", {{"ev\til\x1b[2J", "x"}}, "127.0.0.1\tev?il?[2J", 401},
        {"right password", {{"admin", "right"}}, "127.0.0.1\tadmin", 200},
    };
    // Drops whatever was logged before the loop, so each case can expect exactly one line.
    takeLog("Web");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = HttpRequest::get("/login.html");
        if (c.credentials)
            request.as(c.credentials->first, c.credentials->second);
        HttpResponse r = httpExchange(port(), request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(takeLog("Web"), std::vector<std::string>{c.logged});
        // Refused credentials are a failed login of the address: counted and logged, without
        // the password. A request without any is the browser asking how to log in.
        std::vector<std::string> failures, accountLines;
        if (c.credentials && c.status == 401) {
            // The address holds no tab, so everything after the first one is the login as logged.
            // The backend, by contrast, is given the login as it was sent, control bytes included,
            // which is why failures uses the credentials instead.
            std::string login = c.logged.substr(c.logged.find('\t') + 1);
            failures = {"127.0.0.1 " + c.credentials->first};
            accountLines = {"127.0.0.1\t" + login + "\t\tWeb login failed\t" + login};
        }
        EXPECT_EQ(mBackend.takeFailures(), failures);
        EXPECT_EQ(takeLog("account"), accountLines);
        if (c.status == 401) {
            EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Kelda Server\"");
            EXPECT_EQ(r.body, "Authorization Failed");
        } else {
            EXPECT_FALSE(r.header("WWW-Authenticate"));
            // This call goes straight to the fake and not through the server, so it adds no log
            // line or failure.
            EXPECT_EQ(r.body, menuPage(*mBackend.checkAccount("admin", "right")));
        }
    }
}

TEST_F(WebServerTest, TheIndexIsPublicAndOtherPathsAreNotFound) {
    takeLog("Web");
    for (const char* path : {"/", "/index.html"}) {
        HttpResponse r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, indexPage(mBackend.status(), kNow)) << path;
    }
    // Paths must match exactly: a trailing slash or a shortened extension is another path. The
    // requests carry no credentials, so a 404 here also shows that unknown paths are answered
    // without asking for a login.
    for (const char* path : {"/other.html", "/login.html/", "/index.htm"})
        EXPECT_EQ(get(path).status, 404) << path;
    EXPECT_TRUE(takeLog("Web").empty());
}

TEST_F(WebServerTest, EveryAnswerForbidsFramingAndCaching) {
    // One answer from each way out of the server: public page, login demand, unknown path, page
    // behind a login, redirect, refused origin and a request announcing too large a body. The
    // headers have to be set for errors as well as for pages.
    const HttpResponse answers[] = {
        get("/"),
        get("/login.html"),
        get("/nowhere"),
        adminGet("/status.html"),
        adminPost("/broadcast.html", "message=hi"),
        httpExchange(port(), HttpRequest::post("/reconfig.html", "")
                                 .as("admin", "right")
                                 .with("Origin", "http://evil.test")),
        httpExchange(port(), HttpRequest::get("/").with("Content-Length", "70000")),
    };
    for (const HttpResponse& r : answers) {
        SCOPED_TRACE(r.status);
        // Status 0 is what the client gives when no answer came, as after the server has stopped.
        // Checking it first tells a lost connection from a missing header.
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
}

TEST_F(WebServerTest, PagesShowTheServerEscaped) {
    HttpResponse status = adminGet("/status.html");
    // The idle time is the clock's kNow less the user's kNow - 5. In the board text below, the
    // carriage return between the two lines becomes a <p>.
    EXPECT_NE(status.body.find("<td>Ad&lt;min&gt;</td><td>5 secs</td>"), std::string::npos);
    HttpResponse news = adminGet("/news.html");
    EXPECT_NE(news.body.find(">first &lt;post&gt;<p>second</div>"), std::string::npos);
    HttpResponse config = adminGet("/config.html");
    EXPECT_EQ(config.body,
              configPage(*mBackend.checkAccount("admin", "right"), mBackend.configuration()));

    // Without the bits: the frames alone.
    auto plain = [&](const char* path) {
        return httpExchange(port(), HttpRequest::get(path).as("plain", "pw")).body;
    };
    EXPECT_EQ(plain("/status.html"), "<html><title>Server Status</title><body></body></html>");
    EXPECT_EQ(plain("/config.html"), "<html><title>Server Config</title><body></body></html>");
    EXPECT_EQ(plain("/news.html"),
              "<html><title>News</title><body><div style=\"width: 450px\"></div></html></body>");
}

TEST_F(WebServerTest, ReconfigSavesAndTheFormShowsItAgain) {
    // Each value tests a rule of the form: 70000 is held to the highest port, 65535; a ban time of
    // 5 is stored as 300, minutes to seconds; 0755 is read as octal and 0x10 as hexadecimal, 16.
    // Of the two maxUsers fields the first wins, so 99 is ignored.
    HttpResponse r =
        adminPost("/reconfig.html", formBody({{"serverName", "a\"b<c>&d"},
                                              {"serverPort", "70000"},
                                              {"banTimeout", "5"},
                                              {"dirPermissions", "0755"},
                                              {"serverDescription", "\xE3\x83\x9F\xE3\x82\xAF"},
                                              {"trackerList", "one.test:pw\r\ntwo.test"},
                                              {"maxUsers", "0x10"},
                                              {"maxUsers", "99"}}));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "index.html");
    EXPECT_EQ(r.body, "");

    ServerConfig c = mBackend.configuration();
    EXPECT_EQ(c.name, "a\"b<c>&d");
    // The form arrives in UTF-8 and the setting is kept in CP932: three bytes per character become
    // two. The form shown below must turn them back into the same UTF-8.
    EXPECT_EQ(c.description, "\x83\x7e\x83\x4e"); // CP932
    EXPECT_EQ(c.port, 65535);
    EXPECT_EQ(c.banTime, 300u);
    EXPECT_EQ(c.dirPermissions, 0755u);
    EXPECT_EQ(c.maxUsers, 16u);
    EXPECT_FALSE(c.dbReadOnly);
    // A tracker without a colon gets an empty password. The form then writes it as "two.test:", so
    // what is shown differs from what was typed but means the same.
    EXPECT_EQ(c.trackers, (std::vector<TrackerEntry>{{"one.test", "pw"}, {"two.test", ""}}));

    std::string form = adminGet("/config.html").body;
    for (const char* shown :
         {"name=serverName size=32 value=\"a&quot;b&lt;c&gt;&amp;d\"",
          "name=serverDescription size=32 value=\"\xE3\x83\x9F\xE3\x82\xAF\"",
          "name=serverPort size=6 value=\"65535\"", "name=banTimeout size=3 value=\"5\"",
          "name=dirPermissions size=5 value=\"0755\"",
          "name=trackerList>one.test:pw\ntwo.test:\n</textarea>"})
        EXPECT_NE(form.find(shown), std::string::npos) << shown;
}

TEST_F(WebServerTest, AValueWithoutACP932FormKeepsTheSettingAndIsLogged) {
    takeLog("ERROR");
    // The name is an emoji, which CP932 cannot express. Only that field is dropped: maxUsers from
    // the same form must still be applied, and the one error line must name the field.
    adminPost("/reconfig.html", formBody({{"serverName", "\xF0\x9F\x98\x80"}, {"maxUsers", "9"}}));
    ServerConfig c = mBackend.configuration();
    EXPECT_EQ(c.name, "Kelda <test>");
    EXPECT_EQ(c.maxUsers, 9u);
    std::vector<std::string> errors = takeLog("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("serverName"), std::string::npos);
}

TEST_F(WebServerTest, ChangesComeOnlyFromThisSitesOwnPosts) {
    // Every case logs in as admin with the right password, so only the method or the headers can
    // be the reason for the outcome. Where both headers are sent, Sec-Fetch-Site decides:
    // "cross-site" is refused even under an Origin that passes without it in the last case of the
    // second table.
    struct Case {
        const char* what;
        HttpRequest request;
        int status;
    } cases[] = {
        {"foreign origin reconfig",
         HttpRequest::post("/reconfig.html", "serverName=evil").with("Origin", "http://evil.test"),
         403},
        {"foreign origin broadcast",
         HttpRequest::post("/broadcast.html", "message=evil").with("Origin", "http://evil.test"),
         403},
        {"opaque origin shutdown",
         HttpRequest::post("/shutdown.html", "confirm=1").with("Origin", "null"), 403},
        {"cross-site fetch shutdown",
         HttpRequest::post("/shutdown.html", "confirm=+Yes+").with("Sec-Fetch-Site", "cross-site"),
         403},
        {"same-site but other origin",
         HttpRequest::post("/reconfig.html", "serverName=evil")
             .with("Origin", "http://127.0.0.1:1")
             .with("Sec-Fetch-Site", "same-site"),
         403},
        {"cross-site fetch under our own https origin",
         HttpRequest::post("/broadcast.html", "message=evil")
             .with("Origin", "https://127.0.0.1:" + std::to_string(port()))
             .with("Sec-Fetch-Site", "cross-site"),
         403},
        {"foreign https origin",
         HttpRequest::post("/broadcast.html", "message=evil").with("Origin", "https://evil.test"),
         403},
        {"GET reconfig", HttpRequest::get("/reconfig.html?serverName=evil&maxUsers=1"), 301},
        {"GET broadcast", HttpRequest::get("/broadcast.html?message=evil"), 301},
        {"GET shutdown", HttpRequest::get("/shutdown.html?confirm=+Yes+"), 200},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpResponse r = httpExchange(port(), c.request.as("admin", "right"));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, shutdownPage(*mBackend.checkAccount("admin", "right"), false));
        }
    }
    // A newly made fake holds the starting configuration, so comparing with it catches a change to
    // any setting the comparison covers. The GET cases need this, as their 301 is the same status
    // a successful change gets.
    EXPECT_EQ(mBackend.configuration(), FakeBackend().configuration());
    EXPECT_EQ(mBackend.saves(), 0);
    EXPECT_TRUE(mBackend.broadcasts().empty());
    EXPECT_EQ(mBackend.stops(), 0);

    // A POST without either header (an older browser, a script) is this site's own; so is
    // one behind a TLS proxy, whose browser names the proxy's https origin (and the proxy may
    // hand on another host), and one from an older browser there, without Sec-Fetch-Site.
    struct Own {
        const char* what;
        HttpRequest request;
    } own[] = {
        {"plain", HttpRequest::post("/broadcast.html", "message=plain")},
        {"proxied", HttpRequest::post("/broadcast.html", "message=proxied")
                        .with("Origin", "https://varnel.example")
                        .with("Sec-Fetch-Site", "same-origin")},
        {"proxied old browser", HttpRequest::post("/broadcast.html", "message=old")
                                    .with("Origin", "https://127.0.0.1:" + std::to_string(port()))},
    };
    for (Own& o : own) {
        SCOPED_TRACE(o.what);
        EXPECT_EQ(httpExchange(port(), o.request.as("admin", "right")).status, 301);
    }
    // The requests ran one after another, so the order is fixed. The exact list also shows that no
    // message from the refused cases got through.
    EXPECT_EQ(mBackend.broadcasts(), (std::vector<std::string>{"plain", "proxied", "old"}));
}

TEST_F(WebServerTest, ABannedAddressGetsForbiddenBeforeAnythingElse) {
    mBackend.ban("127.0.0.1");
    takeLog("Web");
    // The mix covers what would otherwise end differently: a public page, good and bad
    // credentials, a confirmed shutdown, an unknown path, another method and an oversized body.
    // The ban must be checked ahead of all of these.
    const HttpRequest requests[] = {
        HttpRequest::get("/"),
        HttpRequest::get("/login.html").as("admin", "right"),
        HttpRequest::get("/login.html").as("admin", "wrong"),
        adminPostRequest("/shutdown.html", "confirm=+Yes+"),
        HttpRequest::get("/nowhere"),
        HttpRequest{"DELETE", "/", {}, "", ""},
        HttpRequest::get("/").with("Content-Length", "70000"),
    };
    for (const HttpRequest& request : requests) {
        SCOPED_TRACE(request.method + " " + request.target);
        HttpResponse r = httpExchange(port(), request);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body,
                  "<html><title>Forbidden</title><body>This address is banned.</body></html>");
    }
    // Not a login: nothing was looked up, logged or counted.
    EXPECT_EQ(mBackend.checks(), 0);
    EXPECT_TRUE(takeLog("Web").empty());
    EXPECT_TRUE(mBackend.takeFailures().empty());
    EXPECT_EQ(mBackend.stops(), 0);
}

TEST_F(WebServerTest, BroadcastSendsTheMessageOnlyWithItsBit) {
    HttpResponse r =
        adminPost("/broadcast.html", formBody({{"message", "\xE3\x81\x82 one\r\ntwo\nthree"}}));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "login.html");
    // Both CR LF and a lone LF become a single CR, and the text is converted from UTF-8 to CP932,
    // here from three bytes to two for the first character.
    EXPECT_EQ(mBackend.broadcasts(), std::vector<std::string>{"\x82\xa0 one\rtwo\rthree"});

    // An account without the bit gets the same redirect as a successful broadcast, so the answer
    // cannot tell them apart. The proof is in the backend: still one broadcast and no save.
    HttpResponse refused =
        httpExchange(port(), HttpRequest::post("/broadcast.html", "message=no").as("plain", "pw"));
    EXPECT_EQ(refused.status, 301);
    EXPECT_EQ(refused.header("Location"), "login.html");
    httpExchange(port(), HttpRequest::post("/reconfig.html", "maxUsers=1").as("plain", "pw"));
    EXPECT_EQ(mBackend.broadcasts().size(), 1u);
    EXPECT_EQ(mBackend.saves(), 0);
}

TEST_F(WebServerTest, AConfirmedShutdownAnswersThenStops) {
    // Without the confirm field a POST only brings up the page that asks, the same one a GET gets.
    // The value that confirms is " Yes " with its spaces, as the form's button sends it.
    HttpResponse asked = adminPost("/shutdown.html", "");
    EXPECT_EQ(asked.body, shutdownPage(*mBackend.checkAccount("admin", "right"), false));
    EXPECT_EQ(mBackend.stops(), 0);

    HttpResponse done = adminPost("/shutdown.html", formBody({{"confirm", " Yes "}}));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body,
              "<html><title>Shutdown</title><body>The server has been shutdown.</body></html>");
    // Having the answer does not mean that the backend has been told yet, so the test waits for
    // the call and does not read stops() at once.
    EXPECT_TRUE(mBackend.waitStopped());
    // The server then stops the web server from its own thread, promptly.
    auto before = std::chrono::steady_clock::now();
    mWeb->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(get("/").status, 0);
}

TEST_F(WebServerTest, BodiesOverTheLimitAreRefused) {
    // "maxUsers=7&pad=" is 15 characters, so the body is exactly kMaxBodyBytes long and must pass.
    // The next body has the full limit as padding and is 15 bytes over.
    std::string atLimit = "maxUsers=7&pad=" + std::string(WebServer::kMaxBodyBytes - 15, 'x');
    EXPECT_EQ(adminPost("/reconfig.html", atLimit).status, 301);
    EXPECT_EQ(mBackend.configuration().maxUsers, 7u);

    std::string over = "maxUsers=8&pad=" + std::string(WebServer::kMaxBodyBytes, 'x');
    EXPECT_EQ(adminPost("/reconfig.html", over).status, 413);
    // Announced too large: refused before any body is read.
    std::string head = "POST /reconfig.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Length: "
                       "70000\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n";
    // Only the head is sent, so a server that waited for the body would not answer. The request
    // has no credentials either: 413 and not 401 shows that size is checked before the login.
    EXPECT_EQ(httpExchangeRaw(port(), head).status, 413);
    // Sent in chunks with no length given.
    std::string chunked = "POST /reconfig.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
    // Chunk sizes are hexadecimal, so each chunk carries 4096 bytes and the twenty add up to
    // 81920. With no length announced, the server has to count as it reads.
    for (int i = 0; i < 20; ++i)
        chunked += "1000\r\n" + std::string(0x1000, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(httpExchangeRaw(port(), chunked).status, 413);
    // Still the 7 from the body at the limit: the refused form with maxUsers=8 changed nothing.
    EXPECT_EQ(mBackend.configuration().maxUsers, 7u);
}

TEST_F(WebServerTest, StopDoesNotWaitForASilentConnection) {
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(silent, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL); // and never the rest
    // Gives the server time to accept the connection and start waiting for the rest of the
    // headers. Without the pause, stop() might run before there is a blocked read to interrupt.
    std::this_thread::sleep_for(50ms);
    auto before = std::chrono::steady_clock::now();
    mWeb->stop();
    // The socket is still open at this point and is closed only afterwards, so stop() cannot have
    // been helped along by the client hanging up.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    ::close(silent);
}

} // namespace
