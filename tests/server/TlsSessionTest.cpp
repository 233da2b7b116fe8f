// The TLS port serves the protocol of the plain one: the same sessions, user list and chat,
// the same bans and limits, with the handshake run on the event loop under a deadline and a
// cap, and only TLS 1.2 and 1.3. The attacks a hostile client can try on a handshake.
#include "net/TlsContext.h"
#include "net/TlsHandshakeWatch.h"
#include "protocol/HLProtocol.h"
#include "support/HttpClient.h"
#include "support/ServerFixture.h"
#include "support/TestClient.h"
#include "support/TlsTunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Each test gets its own server in f, which does not run until start() is called. A test may
// therefore set a handshake deadline or prepare paths in f.dir() first.
class TlsSessionTest : public ::testing::Test {
protected:
    // The deadline is set through a static call and so outlives the test that shortened it.
    // Resetting it here also covers a test that left early at a failed ASSERT.
    ~TlsSessionTest() override { TlsHandshakeWatch::setDeadlineForTesting(0ms); }

    // The given function runs after the defaults, so a test can override them, as the one that
    // lowers maxClientPerAddr to 2 does. An empty function is skipped, since calling one would
    // throw.
    void start(const std::function<void(ServerConfig&)>& configure = {}) {
        f.start([&](ServerConfig& c) {
            c.tlsPort = ServerConfig::kTlsPortFollows;
            c.maxClientPerAddr = 20;
            if (configure)
                configure(c);
        });
    }
    // A TLS client that has passed the protocol handshake.
    TestClient tlsClient(const char* source = nullptr) {
        // The checks here are EXPECTs because ASSERT needs a function returning void. After a
        // failure the caller still gets the client, with the failure recorded.
        TestClient c;
        TlsClientOptions options;
        if (source)
            options.sourceAddress = source;
        EXPECT_TRUE(c.connectTls(f.tlsPort(), options));
        EXPECT_TRUE(c.handshake());
        return c;
    }
    // Counts connections that the server still has open, including those whose TLS handshake is
    // unfinished; the test of the handshake cap depends on that. The list is walked inside
    // onServer rather than straight from the test's thread.
    size_t clientCount() {
        size_t n = 0;
        f.onServer([&](HLServer& s) {
            for (const auto& c : s.clients())
                n += c->isConnected() ? 1 : 0;
        });
        return n;
    }
    // Returns what follows the label up to the first tab or line end, or an empty string when the
    // label is absent. Only the first such line in the log is used.
    std::string fingerprintLine() {
        std::string log = f.log("varnel.log");
        size_t at = log.find("TLS certificate SHA-256 fingerprint ");
        if (at == std::string::npos)
            return {};
        size_t start = at + std::strlen("TLS certificate SHA-256 fingerprint ");
        return log.substr(start, log.find_first_of("\r\n\t", start) - start);
    }

    ServerFixture f;
};

// Bytes of a reply's user list, for finding nicknames in it.
std::string userListOf(TestClient& c) {
    // Task number 77 marks the request. Replies have type 0 whatever they answer, so the loop
    // passes over those with another number until this one comes or the wait runs out, which gives
    // an empty string.
    c.send(HLPacket(TranGetUserList, 77));
    for (auto t = c.waitFor(0); t; t = c.waitFor(0))
        if (t->packet.taskNumber() == 77)
            return std::string(t->bytes.begin(), t->bytes.end());
    return {};
}

// Passes over chat messages without the wanted text and gives up when no further one arrives in
// time. The text may be a part of the line, so whatever the server puts around it does not matter.
bool hears(TestClient& c, const std::string& line) {
    for (auto t = c.waitFor(TranChatMessage); t; t = c.waitFor(TranChatMessage))
        if (t->text(FieldData).value_or("").find(line) != std::string::npos)
            return true;
    return false;
}

TEST_F(TlsSessionTest, PlainAndTlsUsersShareOneUserListAndOneChat) {
    start();
    TestClient secure = tlsClient();
    ASSERT_TRUE(secure.tls());
    // With no version limits set, both sides settle on the newest version they share.
    EXPECT_STREQ(secure.tls()->version().c_str(), "TLSv1.3");
    auto reply = secure.login("secure-one", std::string("admin"), kTestAdminPassword);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    TestClient plain = f.connect();
    auto plainReply = plain.login("plain-one", std::string("admin"), kTestAdminPassword);
    ASSERT_TRUE(plainReply);
    ASSERT_EQ(plainReply->packet.errorCode(), 0u);

    // Each side must see both names. Two separate lists would show a client its own name but not
    // the other's.
    for (TestClient* c : {&secure, &plain}) {
        std::string list = userListOf(*c);
        EXPECT_NE(list.find("secure-one"), std::string::npos);
        EXPECT_NE(list.find("plain-one"), std::string::npos);
    }
    HLPacket fromPlain(TranChatSend, 5);
    fromPlain.addTextField(FieldData, "over plain");
    ASSERT_TRUE(plain.send(fromPlain));
    EXPECT_TRUE(hears(secure, "over plain"));
    HLPacket fromSecure(TranChatSend, 6);
    fromSecure.addTextField(FieldData, "over tls");
    ASSERT_TRUE(secure.send(fromSecure));
    EXPECT_TRUE(hears(plain, "over tls"));
}

TEST_F(TlsSessionTest, OnlyTls12And13AreSpokenAndAnyServerNameIsAccepted) {
    start();
    // One row per offer of versions: min and max are the protocol numbers the client offers. The
    // version is compared only when a handshake succeeds, so the refused rows leave it empty.
    struct Case {
        int min, max;
        std::string serverName;
        bool accepted;
        const char* version;
    } cases[] = {
        {0x0301, 0x0301, "hotline", false, ""},       // TLS 1.0
        {0x0302, 0x0302, "hotline", false, ""},       // TLS 1.1
        {0x0301, 0x0303, "hotline", true, "TLSv1.2"}, // an old client's range meets 1.2
        {0x0303, 0x0303, "", true, "TLSv1.2"},        // no name at all
        {0x0304, 0x0304, "some.other.name", true, "TLSv1.3"},
    };
    for (const Case& c : cases) {
        TlsClientOptions options;
        options.minVersion = c.min;
        options.maxVersion = c.max;
        options.serverName = c.serverName;
        // A refused handshake gives a null tunnel, which is the expected result for the first two
        // rows.
        auto tunnel = TlsTunnel::open(f.tlsPort(), options);
        EXPECT_EQ(tunnel != nullptr, c.accepted) << std::hex << c.min << "-" << c.max;
        if (tunnel) {
            EXPECT_EQ(tunnel->version(), c.version);
        }
    }
    // Still serving.
    TestClient c = tlsClient();
}

TEST_F(TlsSessionTest, FirstStartMakesTheCertificateAndLogsItsFingerprint) {
    start();
    const std::string key = f.dir() / "data/tls-key.pem";
    const std::string certificate = f.dir() / "data/tls-certificate.pem";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(std::filesystem::exists(certificate));
    TestClient c = tlsClient();
    const std::string presented = c.tls()->peerFingerprint();
    // 32 pairs make 64 digits, and the 31 separators between them bring the text to 95 characters.
    EXPECT_EQ(presented.size(), 95u); // 32 pairs of hex digits
    // The logged value has to equal what a client sees on the wire, or comparing the two by hand
    // would be of no use.
    EXPECT_EQ(fingerprintLine(), presented);
    EXPECT_NE(f.log("varnel.log").find("made a self-signed TLS certificate"), std::string::npos);

    // The next start presents the same pair.
    c.close();
    f.stop();
    const std::string before = fileContents(certificate);
    // This server has a folder of its own and finds the pair only through the two configured
    // paths. The files remain in the folder of f, so f must stay in scope.
    ServerFixture again;
    again.start([&](ServerConfig& cfg) {
        cfg.tlsPort = ServerConfig::kTlsPortFollows;
        cfg.tlsCertificatePath = certificate;
        cfg.tlsKeyPath = key;
    });
    TestClient d;
    ASSERT_TRUE(d.connectTls(again.tlsPort()));
    EXPECT_EQ(d.tls()->peerFingerprint(), presented);
    // Equal fingerprints show that the old pair was presented; equal contents show that the file
    // was not written again.
    EXPECT_EQ(fileContents(certificate), before);
}

// One file named for both, as many servers take a certificate with its key: the first start
// writes both into it, with the key's mode, and the next start reads them from it.
TEST_F(TlsSessionTest, OneFileForTheCertificateAndTheKeyHoldsBoth) {
    // The path is taken before the start because both servers share the same configuration
    // function.
    const std::string both = f.dir() / "data/tls.pem";
    auto configure = [&](ServerConfig& c) {
        c.tlsPort = ServerConfig::kTlsPortFollows;
        c.tlsCertificatePath = both;
        c.tlsKeyPath = both;
    };
    f.start(configure);
    struct stat st {};
    ASSERT_EQ(::stat(both.c_str(), &st), 0);
    // A certificate alone could be readable by others, but a file that also holds the key has to
    // keep the key's mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string made = fingerprintLine();
    f.stop();
    ServerFixture again;
    again.start(configure);
    TestClient c;
    ASSERT_TRUE(c.connectTls(again.tlsPort()));
    EXPECT_EQ(c.tls()->peerFingerprint(), made);
}

TEST_F(TlsSessionTest, ABadPairIsAnErrorAtStartNamingTheFiles) {
    SelfSignedIdentity one = makeSelfSignedIdentity("one");
    SelfSignedIdentity two = makeSelfSignedIdentity("two");
    // A missing optional means that the file is not created, and the key "fifo" asks for a named
    // pipe instead of a file with that text. The second row shows that a lone certificate is an
    // error and does not lead to a new pair being made.
    struct Case {
        std::optional<std::string> certificate, key;
        const char* says;
    } cases[] = {
        {one.certificatePem, two.keyPem, "does not belong"},
        {one.certificatePem, std::nullopt, "is missing"},
        {"not a certificate", one.keyPem, "no PEM certificate"},
        {one.certificatePem, "not a key", "no unencrypted PEM private key"},
        {one.certificatePem, "fifo", "is not a regular file"}, // a read would wait for a writer
    };
    for (const Case& c : cases) {
        // A fresh server and folder for each row, so files from one case cannot affect the next.
        ServerFixture server;
        const std::string certificate = server.dir() / "data/tls-certificate.pem";
        const std::string key = server.dir() / "data/tls-key.pem";
        if (c.certificate)
            writeFile(certificate, *c.certificate);
        // Comparing an empty optional with a string is simply false, so a row without a key falls
        // through both branches and writes nothing.
        if (c.key == "fifo")
            ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
        else if (c.key)
            writeFile(key, *c.key);
        try {
            server.start([](ServerConfig& cfg) { cfg.tlsPort = ServerConfig::kTlsPortFollows; });
            // ADD_FAILURE records the failure and lets the loop go on to the remaining rows; FAIL
            // would leave the test here.
            ADD_FAILURE() << c.says << ": the server started";
        } catch (const std::runtime_error& e) {
            std::string text = e.what();
            // Both paths are expected in every message, even when just one of the files is at
            // fault.
            EXPECT_NE(text.find(certificate), std::string::npos) << text;
            EXPECT_NE(text.find(key), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
}

TEST_F(TlsSessionTest, BansAndThePerAddressCountHoldBeforeTheHandshake) {
    // Two connections per address replace the 20 of the fixture, so one plain and one TLS client
    // are enough to fill the count.
    start([](ServerConfig& c) { c.maxClientPerAddr = 2; });
    f.onServer([](HLServer& s) { s.dataBase().addBan("127.0.0.71", "", 60, std::time(nullptr)); });
    EXPECT_FALSE(TlsTunnel::handshakeSucceeds(f.tlsPort(), {.sourceAddress = "127.0.0.71"}));
    // One plain and one TLS connection fill the count of an address for both ports.
    TestClient plain = f.connect("127.0.0.72");
    // Both clients stay in scope to the end, since closing either would free a place for the
    // attempts below.
    TestClient secure = tlsClient("127.0.0.72");
    EXPECT_FALSE(TlsTunnel::handshakeSucceeds(f.tlsPort(), {.sourceAddress = "127.0.0.72"}));
    TestClient third;
    // The TCP connect succeeds even past the limit; the refusal shows as a close soon afterwards.
    ASSERT_TRUE(third.connect(f.port(), "127.0.0.72"));
    third.sendRaw(TestClient::handshakeBytes());
    EXPECT_TRUE(third.waitClosed(2000));
}

// A raw connection to the TLS port that sends bytes (or nothing) instead of a handshake.
TestClient rawTo(uint16_t port, const std::string& bytes, const char* source) {
    TestClient c;
    EXPECT_TRUE(c.connect(port, source));
    // The length is passed along because the bytes may contain zeros.
    if (!bytes.empty())
        c.sendRaw(bytes.data(), bytes.size());
    return c;
}

TEST_F(TlsSessionTest, HandshakesThatNeverCompleteAreCutAtTheDeadlineWhileOthersAreServed) {
    // Set before the start, so that it already applies to the first connection.
    TlsHandshakeWatch::setDeadlineForTesting(400ms);
    start();
    // Silence, and the first bytes of a ClientHello record that never goes on.
    TestClient silent = rawTo(f.tlsPort(), "", "127.0.0.81");
    // The length 6 is needed because the fifth byte is zero, where a plain C string would end. The
    // bytes are a record header announcing 0x0200, or 512, bytes, followed by just the first of
    // them.
    TestClient partial =
        rawTo(f.tlsPort(), std::string("\x16\x03\x01\x02\x00\x01", 6), "127.0.0.82");
    auto began = std::chrono::steady_clock::now();
    TestClient served = tlsClient("127.0.0.83");
    auto reply = served.login("meanwhile", std::string("admin"), kTestAdminPassword);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_TRUE(partial.waitClosed(3000));
    // The clock starts after both connections were made, when part of their 400 ms may already be
    // gone, hence the lower bound of 300 ms. It shows that they were given time and not closed at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    // The served one stays.
    EXPECT_NE(userListOf(served).find("meanwhile"), std::string::npos);
}

TEST_F(TlsSessionTest, GarbageOrThePlainProtocolOnTheTlsPortIsClosedAtOnce) {
    start();
    std::vector<uint8_t> plain = TestClient::handshakeBytes();
    for (const std::string& bytes :
         {std::string(plain.begin(), plain.end()), std::string(64, '\xff'),
          std::string("GET / HTTP/1.0\r\n\r\n")}) {
        TestClient c = rawTo(f.tlsPort(), bytes, "127.0.0.84");
        // No deadline is shortened in this test, so the close within a second is expected to come
        // from the bytes themselves.
        EXPECT_TRUE(c.waitClosed(1000));
    }
}

TEST_F(TlsSessionTest, HalfOpenHandshakesPastTheCapAreRefusedUntilTheyEnd) {
    TlsHandshakeWatch::setDeadlineForTesting(500ms);
    // The limit per address is raised well out of the way, so that the cap on handshakes in
    // progress is what refuses the extra client.
    start([](ServerConfig& c) { c.maxClientPerAddr = 1000; });
    std::vector<TestClient> halfOpen;
    for (size_t i = 0; i < TlsHandshakeWatch::kMaxInProgress; ++i)
        halfOpen.push_back(rawTo(f.tlsPort(), "", "127.0.0.91"));
    // A connect can complete before the server has accepted it, so the test waits up to two
    // seconds for the server to count them all. The first ones are cut 500 ms after they begin, so
    // a much shorter deadline could keep the full number from being reached.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && clientCount() < TlsHandshakeWatch::kMaxInProgress; ++i)
            std::this_thread::sleep_for(10ms);
        return clientCount() == TlsHandshakeWatch::kMaxInProgress;
    }());
    // Comes from an address with no other connection, so the refusal can only be due to the total.
    EXPECT_FALSE(TlsTunnel::handshakeSucceeds(f.tlsPort(), {.sourceAddress = "127.0.0.92"}));
    // The plain port is not held up by them.
    EXPECT_NO_THROW(f.connect("127.0.0.93"));
    for (TestClient& c : halfOpen)
        EXPECT_TRUE(c.waitClosed(3000));
    // The same address is let in once the unfinished handshakes have been cut, so their places are
    // given back.
    EXPECT_TRUE(TlsTunnel::handshakeSucceeds(f.tlsPort(), {.sourceAddress = "127.0.0.92"}));
}

TEST_F(TlsSessionTest, ARenegotiationIsRefusedAndTheServerServesOn) {
    start();
    QuietPipe quiet;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION); // 1.3 has no renegotiation
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    TestClient tcp;
    ASSERT_TRUE(tcp.connect(f.tlsPort()));
    SSL* session = SSL_new(context);
    // SSL_set_fd does not take over the descriptor: freeing the session leaves the socket open,
    // and tcp remains its owner.
    SSL_set_fd(session, tcp.handle());
    ASSERT_EQ(SSL_connect(session), 1);
    // This call only schedules the renegotiation; the SSL_do_handshake below sends the request.
    ASSERT_EQ(SSL_renegotiate(session), 1);
    int r = SSL_do_handshake(session);
    // The server declines: the client's new handshake does not complete.
    char byte;
    // A result of 1 is not yet proof of a new handshake, so a read makes the client process the
    // server's answer. With no application data coming, the read fails and r becomes 0.
    if (r == 1)
        r = SSL_read(session, &byte, 1) > 0 ? 1 : 0;
    EXPECT_NE(r, 1);
    // Stays nonzero while a requested renegotiation has not been completed.
    EXPECT_NE(SSL_renegotiate_pending(session), 0);
    // OpenSSL keeps its errors in a queue per thread, and leftovers could mislead later calls made
    // on this thread.
    ERR_clear_error();
    SSL_free(session);
    SSL_CTX_free(context);
    TestClient other = tlsClient();
    EXPECT_TRUE(other.login("after", std::string("admin"), kTestAdminPassword));
}

TEST_F(TlsSessionTest, AReaderThatStopsIsCutOffByTheSendCap) {
    start([](ServerConfig& c) { c.maxSendQueue = 64 * 1024; });
    TlsClientOptions options;
    options.sourceAddress = "127.0.0.95";
    TestClient sleeper;
    ASSERT_TRUE(sleeper.connectTls(f.tlsPort(), options));
    ASSERT_TRUE(sleeper.handshake());
    // Must be read before the second client connects, because it gives the id of the latest user.
    uint16_t id = f.lastUserId();
    f.listUser(id, "guest", "zzz");
    f.onServer([&](HLServer& s) {
        HLClient* client = s.findUser(id);
        ASSERT_TRUE(client);
        // A small kernel buffer fills quickly, so the unsent bytes pile up in the server's own
        // queue, which is what the cap measures.
        int small = 4096;
        ::setsockopt(client->socket()->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    TestClient awake = tlsClient();
    f.listUser(f.lastUserId(), "guest", "awake");
    // A few MiB to every listener; the sleeper's tunnel stops reading after 64 KiB.
    for (int pass = 0; pass < 200; ++pass) {
        // Five messages of 16000 characters already pass the cap of 65536 bytes, and all 200
        // passes make 3.2 million, enough to fill the buffers in between as well. The loop ends as
        // soon as the log reports the cut.
        f.onServer([](HLServer& s) {
            HLPacket message(TranServerMessage);
            message.addTextField(FieldData, std::string(16000, 'm'));
            s.sendToAll(message);
        });
        if (f.log("varnel.log").find("cut off: unsent output passed max_send_queue") !=
            std::string::npos)
            break;
        // The second client has to be drained on every pass, or its own queue could grow past the
        // cap and it would be cut off too.
        while (awake.readTransaction(50)) {
        }
    }
    // Address, account and nickname together tie the cut to the sleeping client.
    EXPECT_NE(f.log("varnel.log")
                  .find("\t127.0.0.95\tguest\tzzz\tcut off: unsent output passed max_send_queue"),
              std::string::npos);
    EXPECT_TRUE(awake.isOpen());
}

} // namespace

namespace {

TEST(TlsWeb, WithWebTlsThePagesAreServedOverHttpsOnlyWithHsts) {
    ServerFixture f;
    f.start([](ServerConfig& c) { c.webTls = true; }); // the protocol's TLS port stays off
    const uint16_t web = static_cast<uint16_t>(f.port() + 2);
    HttpResponse secure = httpExchange(web, HttpRequest::get("/").overTls());
    EXPECT_EQ(secure.status, 200);
    // 31536000 seconds are 365 days of 86400 seconds.
    EXPECT_EQ(secure.header("Strict-Transport-Security"), "max-age=31536000");
    HttpResponse refused = httpExchange(web, HttpRequest::get("/login.html").overTls());
    EXPECT_EQ(refused.status, 401);
    // The header has to come with a refusal too, not only with pages that were served.
    EXPECT_TRUE(refused.header("Strict-Transport-Security"));
    // Plain HTTP gets no page.
    EXPECT_EQ(httpExchange(web, HttpRequest::get("/"), 1000).status, 0);
    EXPECT_NE(f.log("varnel.log").find("web server started. https://"), std::string::npos);
    // TLS versions below 1.2 are refused here too.
    TlsClientOptions old;
    // The lowest and highest version are both TLS 1.1, so the client has nothing newer to fall
    // back on.
    old.minVersion = old.maxVersion = 0x0302;
    old.serverName.clear();
    EXPECT_FALSE(TlsTunnel::handshakeSucceeds(web, old));
}

} // namespace
