// The login of today's clients: the reply first, then the access bits and the agreement; the
// user is listed by its first answer (agreed or a change of information), or at once when there
// is nothing to agree to. Also the capability bits, the larger frames such clients may send and
// their keep-alive.
#include "accounts/AccessBits.h"
#include "protocol/Capabilities.h"
#include "protocol/HLProtocol.h"
#include "support/ServerFixture.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace wirebytes;

// Given to the server by start() and expected back in the login reply.
constexpr const char* kServerName = "My Server";

// Flips every bit of each byte, so 'g' (0x67) becomes 0x98, and a second pass restores the text.
// The cast is needed because ~ works on an int.
std::string inverted(std::string text) {
    for (char& c : text)
        c = static_cast<char>(~c);
    return text;
}

// A transaction the server starts itself.
std::string serverBytes(uint16_t id, uint32_t task, const std::vector<F>& fields) {
    // The size appears twice, as total and as size of this part, because everything travels in one
    // piece. A single two-byte field gives 2 for the count, 4 for id and length and 2 for the
    // value, so both say 8.
    std::string data = list(fields);
    auto size = static_cast<uint32_t>(data.size());
    return u32(id) + u32(task) + u32(0) + u32(size) + u32(size) + data;
}

// The login request as each current client writes it.
const std::vector<F> kAgreeingClientLogin = {
    {FieldUserLogin, inverted("guest")},
    {FieldUserPassword, ""},
    {FieldUserIcon, u16(128)},
    {FieldUserName, "alice"},
    {FieldVersion, u16(255)},
    {FieldCapabilities, u16(0x11)},
};
// Version 123 goes out in four bytes and no capabilities are offered, so the reply must leave
// field 496 out, yet still give its own version in two bytes.
const std::vector<F> kNeverAgreeingClientLogin = {
    {FieldUserLogin, ""},     {FieldUserPassword, ""},  {FieldUserIcon, u16(128)},
    {FieldUserName, "alice"}, {FieldVersion, u32(123)},
};

// Nothing is started in advance, because the cases differ in settings. A test calls start(), then
// creates the accounts and the agreement file it needs, all before the client under test logs in.
class ModernLoginTest : public ::testing::Test {
protected:
    std::unique_ptr<ServerFixture> fx = std::make_unique<ServerFixture>();

    // The new fixture is not running yet: start() has to follow, and accounts or files made for
    // the previous case must be made again.
    void renew() {
        fx.reset(); // the old one first: a fixture owns the lookup resolver while it lives
        fx = std::make_unique<ServerFixture>();
    }

    void start(uint8_t modernClients = 1, uint32_t maxModernTransaction = 1048576) {
        fx->start([&](ServerConfig& c) {
            c.name = kServerName;
            c.modernClients = modernClients;
            c.maxModernTransaction = maxModernTransaction;
        });
    }

    void writeAgreement(const std::string& text) {
        writeFile(fx->dir() / "data/Agreement.txt", text);
    }

    // The reply to task; other transactions before it are dropped.
    std::optional<ReceivedTransaction> answer(TestClient& c, uint32_t task) {
        // When waitFor comes back empty the loop ends too, and the caller's assertion reports the
        // missing reply. Since this drops what it passes over, checks of order use readTransaction
        // instead.
        for (;;) {
            auto t = c.waitFor(0);
            if (!t || t->packet.taskNumber() == task)
                return t;
        }
    }

    // The user is read inside onServer, not from the test's own thread. The result of findUser is
    // used unchecked, so the id must belong to a client that is still connected.
    bool listed(uint16_t userId) {
        bool result = false;
        fx->onServer([&](HLServer& s) { result = s.findUser(userId)->user().listed(); });
        return result;
    }

    bool connectLogged(const std::string& name) {
        return fx->log("connect.log").find(name) != std::string::npos;
    }
};

TEST_F(ModernLoginTest, EachCurrentClientsLoginOrderAndVisibility) {
    struct Case {
        const char* what;
        // With 1 only the first client, which reports 255, gets the modern login.
        uint8_t modernClients; // the second client reports 123, so it is modern only with 2
        std::vector<F> login;
        std::optional<std::string> granted; // field 496 of the reply
        uint16_t answerId;                  // what lists the user
    } cases[] = {
        {"agrees with 121", 1, kAgreeingClientLogin, u16(0x0001), TranAgreed},
        {"never agrees, sends 304", 2, kNeverAgreeingClientLogin, std::nullopt, TranSetUserInfo},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start(k.modernClients);
        writeAgreement("Welcome!");
        TestClient watcher = fx->connectListed("guest", "watcher");

        TestClient c = fx->connect();
        uint16_t id = fx->lastUserId();
        ASSERT_TRUE(c.send(request(TranLogin, 1, k.login)));
        std::vector<F> expected = {
            {FieldVersion, u16(190)}, {FieldBannerId, u16(0)}, {FieldServerName, kServerName}};
        if (k.granted)
            expected.push_back({FieldCapabilities, *k.granted});
        // Takes whatever comes next, so the order itself is tested: reply, access bits as task 1,
        // agreement as task 2.
        auto reply = c.readTransaction();
        ASSERT_TRUE(reply);
        EXPECT_EQ(bytesOf(*reply), replyBytes(1, 0, expected)) << "the first thing sent";
        auto access = c.readTransaction();
        ASSERT_TRUE(access);
        EXPECT_EQ(access->id(), TranUserAccess);
        EXPECT_EQ(access->packet.taskNumber(), 1u);
        auto agreement = c.readTransaction();
        ASSERT_TRUE(agreement);
        EXPECT_EQ(bytesOf(*agreement),
                  serverBytes(TranShowAgreement, 2, {{FieldData, "Welcome!"}}));

        // Answered before it agrees, and nobody sees it yet.
        ASSERT_TRUE(c.send(HLPacket(TranGetUserList, 2)));
        auto users = answer(c, 2);
        ASSERT_TRUE(users);
        EXPECT_EQ(users->packet.errorCode(), 0u);
        EXPECT_EQ(bytesOf(*users).find("alice"), std::string::npos);
        ASSERT_TRUE(c.send(HLPacket(TranDownloadBanner, 3)));
        auto banner = answer(c, 3);
        ASSERT_TRUE(banner);
        EXPECT_EQ(bytesOf(*banner), replyBytes(3, 1, {})) << "an error without a text";
        // Absence is checked from three sides before the client answers: no announcement to
        // others, no listed state, no line in the connect log.
        EXPECT_TRUE(watcher.quietFor(150));
        EXPECT_FALSE(listed(id));
        EXPECT_FALSE(connectLogged("alice"));

        // Both clients send the same fields and only the id differs. The login carried icon 128,
        // so the 141 seen by the watcher can only come from this answer.
        ASSERT_TRUE(c.send(request(
            k.answerId, 4,
            {{FieldUserName, "alice"}, {FieldUserIcon, u16(141)}, {FieldOptions, u16(0)}})));
        auto arrival = watcher.waitFor(TranUserChanged);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->text(FieldUserName), "alice");
        EXPECT_EQ(arrival->integer(FieldUserIcon), 141u) << "updated by the answer";
        EXPECT_TRUE(listed(id));
        EXPECT_TRUE(connectLogged("alice"));
        if (k.answerId == TranAgreed) {
            auto agreed = answer(c, 4);
            ASSERT_TRUE(agreed);
            EXPECT_EQ(bytesOf(*agreed), replyBytes(4, 0, {}));
        }
        // The second answer changes the information and lists nobody twice.
        ASSERT_TRUE(c.send(request(TranSetUserInfo, 5, {{FieldUserName, "alice2"}})));
        auto change = watcher.waitFor(TranUserChanged);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->text(FieldUserName), "alice2");
        // First and last occurrence at the same place means exactly one. As "alice2" contains
        // "alice", a second line under the new name would be caught too, and the check before the
        // rename has ruled out none at all.
        EXPECT_EQ(fx->log("connect.log").find("alice"), fx->log("connect.log").rfind("alice"));
    }
}

TEST_F(ModernLoginTest, WithNothingToAgreeToTheUserIsListedRightAfterTheReply) {
    struct Case {
        const char* what;
        bool agreementFile;
        bool noAgreementRight;
    } cases[] = {
        {"no agreement", false, false},
        {"an account that skips it", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start();
        if (k.agreementFile)
            writeAgreement("Welcome!");
        // Both variants hold AnyName, because without it the user would be shown as the account
        // name and not as "alice". Only NoAgreement differs, and it matters here since the file
        // exists.
        if (k.noAgreementRight)
            fx->createAccount("quick", {AnyName, NoAgreement}, "pw");
        else
            fx->createAccount("quick", {AnyName}, "pw");
        TestClient watcher = fx->connectListed("guest", "watcher");
        TestClient c = fx->connect();
        ASSERT_TRUE(c.send(TestClient::loginRequest("alice", std::string("quick"), "pw", 190)));
        // The client has sent nothing but its login, so this arrival proves that no further answer
        // was needed.
        auto arrival = watcher.waitFor(TranUserChanged);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->text(FieldUserName), "alice");
        EXPECT_TRUE(connectLogged("alice"));

        auto reply = c.readTransaction();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packet.errorCode(), 0u);
        auto access = c.readTransaction();
        ASSERT_TRUE(access);
        EXPECT_EQ(access->id(), TranUserAccess);
        auto none = c.readTransaction();
        ASSERT_TRUE(none);
        // The agreement transaction is sent even so, with a flag field of 1 in place of a text.
        EXPECT_EQ(bytesOf(*none), serverBytes(TranShowAgreement, 2, {{FieldNoAgreement, u16(1)}}));
        EXPECT_TRUE(c.quietFor(150)) << "not told about itself";
    }
}

TEST_F(ModernLoginTest, CapabilitiesOfferedAndGranted) {
    // Whether the text bit 0x0002 is granted along with the dates bit 0x0200 depends on a build
    // constant, so the expectation follows it. Offering 0x0213 then yields 0x0203 or 0x0201; the
    // chat history bit 0x0010 is dropped either way.
    const uint16_t dates = kGrantUtf8Text ? 0x0202 : 0x0200;
    const uint16_t large = CapabilityLargeFiles;
    struct Case {
        const char* what;
        uint16_t version;
        std::optional<std::string> offered;
        std::optional<uint16_t> granted; // none: no field 496 in the reply
    } cases[] = {
        {"none offered", 190, std::nullopt, std::nullopt},
        {"large files and chat history: large files only", 190, u16(0x0011), large},
        {"dates, text, large files and chat history", 190, u16(0x0213),
         static_cast<uint16_t>(dates | large)},
        {"in four bytes", 190, u32(0x00000202), dates},
        {"in eight bytes", 190, u32(0x80000000) + u32(0x00000202), dates},
        {"unknown bits only", 190, u32(0xFFFF0000) + u32(0xFC00), 0},
        {"an old client", 123, u16(0x0200), std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start();
        TestClient c = fx->connect();
        uint16_t id = fx->lastUserId();
        HLPacket login = TestClient::loginRequest("n", std::nullopt, "", k.version);
        // Added as raw bytes to keep the offered width of two, four or eight bytes. In the widest
        // cases the upper bits must be ignored without disturbing the lower ones.
        if (k.offered)
            login.addField(FieldCapabilities, k.offered->size(), k.offered->data());
        ASSERT_TRUE(c.send(login));
        auto reply = c.waitFor(0);
        ASSERT_TRUE(reply);
        std::optional<std::string> got;
        for (HLField field : reply->packet)
            if (field.id() == FieldCapabilities)
                got = std::string(reinterpret_cast<const char*>(field.data()), field.length());
        // The grant is two bytes wide whatever the width of the offer. An offer with nothing known
        // in it still gets the field, holding 0, which differs from getting no field.
        EXPECT_EQ(got, k.granted ? std::optional(u16(*k.granted)) : std::nullopt);
        uint64_t session = 0;
        fx->onServer([&](HLServer& s) { session = s.findUser(id)->capabilities(); });
        // The session holds 0 both for a grant of 0 and for no grant, so an old client's offer of
        // 0x0200 leaves no trace.
        EXPECT_EQ(session, k.granted.value_or(0));
    }
}

// A news post of exactly dataSize bytes of data part: the text spread over several fields (the
// last one counts), since one field holds at most 65,535 bytes.
HLPacket postOfSize(uint32_t task, size_t dataSize) {
    HLPacket post(TranPostNews, task);
    const std::string text(60000, 'a');
    // The field count takes 2 bytes and each field 4 more than its text. For 70000: 69998 left, a
    // field of 60000 leaves 9994, and one of 9990 leaves 0. Choose sizes that never leave 1 to 3
    // bytes, as 60007 would, because left - 4 would then wrap around.
    size_t left = dataSize - 2;
    while (left > 0) {
        size_t n = std::min(left - 4, text.size());
        post.addField(FieldData, n, text.data());
        left -= 4 + n;
    }
    return post;
}

TEST_F(ModernLoginTest, ModernClientsMaySendLargerTransactions) {
    // The sizes count the data part without the header. A modern client may reach the setting
    // exactly, 70000 but not 70001, while an old one stops at 65534 however large the setting is.
    struct Case {
        const char* what;
        uint16_t version;
        uint32_t setting;
        size_t dataSize;
        bool accepted;
    } cases[] = {
        {"an article-sized post from a modern client", 190, 1048576, 900 * 1024, true},
        {"the same from an old client", 123, 1048576, 900 * 1024, false},
        {"a modern client at the setting", 190, 70000, 70000, true},
        {"a modern client past it", 190, 70000, 70001, false},
        {"an old client at its limit", 123, 1048576, 65534, true},
        {"an old client past it", 123, 1048576, 65535, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        renew();
        start(1, k.setting);
        fx->createAccount("writer", {PostNews}, "pw");
        TestClient c = fx->connect();
        // The login has to be complete before the post goes out, because the version sent there
        // decides which limit applies.
        ASSERT_TRUE(c.login("w", std::string("writer"), "pw", k.version));
        HLPacket post = postOfSize(9, k.dataSize);
        // The boundary cases differ by a single byte, so the helper's arithmetic is confirmed
        // before the server's verdict is trusted.
        ASSERT_EQ(TestClient::encode(post).size(), HLPacket::kHeaderSize + k.dataSize);
        c.send(post); // a refused one may meet a closed connection
        if (k.accepted) {
            auto reply = answer(c, 9);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->packet.errorCode(), 0u);
            std::string board;
            fx->onServer([&](HLServer& s) { board = s.board().text(); });
            // A run of 1000 is enough: the last field is the one kept, and in the smallest
            // accepted post it still holds 5524 letters.
            EXPECT_NE(board.find(std::string(1000, 'a')), std::string::npos);
        } else {
            EXPECT_TRUE(c.waitClosed());
        }
    }
}

TEST_F(ModernLoginTest, KeepAliveIsAnsweredAndLeavesTheAwayState) {
    start();
    TestClient watcher = fx->connectListed("guest", "watcher");
    TestClient c = fx->connect();
    uint16_t id = fx->lastUserId();
    ASSERT_TRUE(c.login("alice", std::nullopt, "", 190));
    ASSERT_TRUE(c.waitFor(TranShowAgreement));
    // The arrival must be consumed here, or the silence check and the later wait for a change
    // would meet it instead.
    ASSERT_TRUE(watcher.waitFor(TranUserChanged));
    fx->onServer([&](HLServer& s) {
        OnlineUser& user = s.findUser(id)->user();
        // Set by hand to avoid a real idle wait. The time 1 is a marker: any refresh to the
        // current time would replace it.
        user.flags |= Away;
        user.lastActivityTime = 1;
    });

    // As both clients send it (a count of no fields), and with a truly empty body.
    const std::string sent = u32(TranKeepAlive) + u32(6) + u32(0) + u32(2) + u32(2) + u16(0);
    ASSERT_TRUE(c.sendRaw(sent.data(), sent.size()));
    auto first = answer(c, 6);
    ASSERT_TRUE(first);
    EXPECT_EQ(bytesOf(*first), replyBytes(6, 0, {}));
    // A header alone, both sizes 0 and not even a field count. It must get the same reply as the
    // form with a count.
    const std::string bare = u32(TranKeepAlive) + u32(7) + u32(0) + u32(0) + u32(0);
    ASSERT_TRUE(c.sendRaw(bare.data(), bare.size()));
    auto second = answer(c, 7);
    ASSERT_TRUE(second);
    EXPECT_EQ(bytesOf(*second), replyBytes(7, 0, {}));
    EXPECT_TRUE(watcher.quietFor(150));
    fx->onServer([&](HLServer& s) {
        const OnlineUser& user = s.findUser(id)->user();
        EXPECT_TRUE(user.flags & Away);
        EXPECT_EQ(user.lastActivityTime, 1);
    });

    // What the user does still counts.
    ASSERT_TRUE(c.send(HLPacket(TranGetFileList, 8)));
    auto back = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->integer(FieldUserFlags), 0u);
}

} // namespace
