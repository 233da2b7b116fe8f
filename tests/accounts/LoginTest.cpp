/*
 * Runs a real server and checks what a login brings about: the transactions the client gets, the
 * account it ends up with, what other users see, and the bans that names and wrong passwords lead
 * to. The fixture starts a server before each test and stops it afterwards, with a fake resolver
 * in place for host names. Tests talk to the server through client connections and look at its
 * state through onServer. When reading, waitFor passes over other transactions until the wanted
 * type comes, while readTransaction takes the very next one, so the choice between them decides
 * whether order is checked.
 */
#include "net/AsyncDNS.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Host names for the login's reverse lookup, so that no query leaves the machine.
class FakeNames : public LookupResolver {
public:
    // The address is given in dotted form, the same text that reverse builds for its search.
    // Naming an address again replaces its earlier host.
    void name(const std::string& address, const std::string& host) {
        std::scoped_lock lock(mLock);
        mNames[address] = host;
    }
    void clear() {
        std::scoped_lock lock(mLock);
        mNames.clear();
    }
    // Finds no address for any name, as these tests only need the reverse direction.
    std::optional<uint32_t> forward(const std::string&) override { return std::nullopt; }
    std::string reverse(uint32_t address) override {
        const auto* b = reinterpret_cast<const uint8_t*>(&address);
        std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                           std::to_string(b[2]) + "." + std::to_string(b[3]);
        std::scoped_lock lock(mLock);
        auto found = mNames.find(text);
        // An address without a name gives an empty string, and the user information text then has
        // no Hostname line.
        return found == mNames.end() ? std::string() : found->second;
    }

private:
    // Guards mNames, because a test sets names on its own thread while the lookup thread may be
    // inside reverse.
    std::mutex mLock;
    std::map<std::string, std::string> mNames;
};

// Outlives every server, so a lookup still running at the end never sees it go.
FakeNames& fakeNames() {
    static FakeNames names;
    return names;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The field list of a transaction as it travels (count and fields, no header).
Bytes dataPart(const Bytes& encoded) {
    // Leaving out the header lets transactions compare equal although their task numbers differ.
    // The buffer must hold at least a whole header, or the range would start past its end.
    return Bytes(encoded.begin() + HLPacket::kHeaderSize, encoded.end());
}
Bytes dataPart(const HLPacket& expected) {
    // Encodes the expected packet first, so that both sides are compared as the bytes that travel.
    return dataPart(TestClient::encode(expected));
}

std::vector<uint16_t> fieldIds(const ReceivedTransaction& t) {
    // Keeps the order and any repeated ids, so comparing the result with a list checks the order
    // of the fields as well.
    std::vector<uint16_t> ids;
    for (HLField field : t.packet)
        ids.push_back(field.id());
    return ids;
}

HLPacket userChanged(const std::string& name, uint16_t id, uint16_t icon, uint16_t flags) {
    // Callers compare encoded bytes, so the order of these fields and their width of two bytes are
    // part of what is checked.
    HLPacket p(TranUserChanged);
    p.addTextField(FieldUserName, name);
    p.addIntField(FieldUserId, id, 2);
    p.addIntField(FieldUserIcon, icon, 2);
    p.addIntField(FieldUserFlags, flags, 2);
    return p;
}

std::string listEntry(uint16_t id, uint16_t icon, uint16_t flags, const std::string& name) {
    // Built by hand, high byte first, to be independent of the server's own encoding. Id 5, icon
    // 128, flags 0 and the name "me" give 00 05 00 80 00 00 00 02, then 6D 65 and two zero bytes.
    std::string e;
    // The size needs its cast because the values in the braces must all have one type.
    for (uint16_t v : {id, icon, flags, static_cast<uint16_t>(name.size())}) {
        e.push_back(static_cast<char>(v >> 8));
        e.push_back(static_cast<char>(v & 0xFF));
    }
    return e + name + std::string(2, '\0');
}

class LoginTest : public ::testing::Test {
protected:
    ServerFixture f;

    void SetUp() override {
        // Set before the server starts, so that already the first client is looked up through the
        // fake.
        setLookupResolver(&fakeNames());
        start();
    }
    void TearDown() override {
        // The server stops before the resolver is taken away and its names are cleared, so it does
        // not lose them while still serving clients.
        f.stop();
        setLookupResolver(nullptr);
        // The names are shared by all tests in the process; any left here would turn up in the
        // next test.
        fakeNames().clear();
    }

    // Many clients share 127.0.0.1 here.
    void start(const std::function<void(ServerConfig&)>& configure = {}) {
        f.start([&](ServerConfig& c) {
            c.maxClientPerAddr = 100;
            // Runs after the limit is raised, so a test can still set its own. The check is needed
            // because calling an empty std::function throws.
            if (configure)
                configure(c);
        });
    }
    void restart(const std::function<void(ServerConfig&)>& configure) {
        // SetUp has already started a server with default settings, so that one has to go first.
        // Clients connected to it do not carry over.
        f.stop();
        start(configure);
    }

    // Connects and logs in, reading up to the access message, the last of what a login sends
    // with the default settings.
    TestClient loggedIn(const std::string& nick, const std::optional<std::string>& login = {},
                        const std::string& password = "", uint16_t* id = nullptr,
                        const char* source = nullptr, uint16_t version = 123) {
        TestClient c = f.connect(source);
        // Read right after connecting, because the value follows the newest client: one more
        // connection in between and the id would be somebody else's.
        uint16_t userId = f.lastUserId();
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a client. After a failure the test therefore goes on with this
        // client.
        EXPECT_TRUE(c.send(TestClient::loginRequest(nick, login, password, version)));
        EXPECT_TRUE(c.waitFor(TranUserAccess)) << nick;
        if (id)
            *id = userId;
        return c;
    }

    OnlineUser userState(uint16_t id) {
        // The record is copied inside onServer, so the caller can examine it without touching
        // server data from the test's thread. If no client has the id, a default record comes back
        // without any error.
        OnlineUser copy;
        f.onServer([&](HLServer& s) {
            for (const auto& client : s.clients())
                if (client->user().userId == id)
                    copy = client->user();
        });
        return copy;
    }

    void createAccount(const std::string& login, const std::string& password,
                       std::initializer_list<unsigned> bits) {
        Account account;
        account.login = login;
        account.name = login + " account";
        account.password = password;
        for (unsigned bit : bits)
            account.access.set(bit);
        f.onServer([&](HLServer& s) {
            // ASSERT leaves only the lambda here, not the calling test, which goes on even if the
            // account was not written.
            ASSERT_EQ(s.dataBase().createAccount(account), StoreResult::Written);
        });
    }

    // Tests write this file while the server runs, and the next login already goes by the new
    // content.
    std::string agreementPath() const { return f.dir() / "data/Agreement.txt"; }
};

TEST_F(LoginTest, SuccessfulLoginSendsReplyAgreementAccessAndMessage) {
    restart([](ServerConfig& c) {
        c.loginPmCheck = true;
        c.loginMessage = "Hello\r\nthere";
    });
    // Mixes three line endings, CR LF, LF and a lone CR. Each must arrive as a single CR.
    writeFile(agreementPath(), "Line one\r\nLine two\nEnd\r");
    TestClient c = f.connect();
    uint16_t id = f.lastUserId();
    ASSERT_TRUE(c.send(TestClient::loginRequest("g", std::nullopt, "", 123, 128, 7)));

    // Reading with readTransaction instead of waitFor checks the order too: reply, agreement,
    // access, message, with nothing in between.
    auto reply = c.readTransaction();
    ASSERT_TRUE(reply);
    // The size 20 is made up of 2 bytes for the field count, 4 + 6 for the server name and 4 + 4
    // for the version.
    EXPECT_EQ(reply->bytes, (Bytes{0, 1,    0, 0,                                // a reply
                                   0, 0,    0, 7,                                // to task 7
                                   0, 0,    0, 0,                                // no error
                                   0, 0,    0, 20, 0,   0,   0,   20,            // sizes
                                   0, 2,                                         // two fields
                                   0, 0xA2, 0, 6,  'V', 'a', 'r', 'n', 'e', 'l', // server name
                                   0, 0xA0, 0, 4,  0,   0,   0,   123}));        // version

    auto agreement = c.readTransaction();
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->id(), TranShowAgreement);
    EXPECT_EQ(fieldIds(*agreement), std::vector<uint16_t>{FieldData});
    EXPECT_EQ(agreement->text(FieldData), "Line one\rLine two\rEnd\r");

    auto access = c.readTransaction();
    ASSERT_TRUE(access);
    EXPECT_EQ(access->id(), TranUserAccess);
    EXPECT_EQ(access->integer(FieldUserId), id);
    // Guest bits with bit 24 added.
    EXPECT_EQ(bytesOf(*access->text(FieldUserAccess)), (Bytes{0x60, 0x60, 0x0C, 0xA0, 0, 0, 0, 0}));

    auto message = c.readTransaction();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id(), TranServerMessage);
    EXPECT_EQ(fieldIds(*message), std::vector<uint16_t>{FieldData});
    EXPECT_EQ(message->text(FieldData), "Hello\rthere");
    // Nothing may follow the message, so the client is not told of its own arrival either.
    EXPECT_TRUE(c.quietFor(200));

    OnlineUser user = userState(id);
    EXPECT_TRUE(user.loggedIn);
    EXPECT_NE(user.loginTime, 0);
    EXPECT_EQ(user.account.login, "guest");
    EXPECT_EQ(user.account.name, "Guest");
    EXPECT_EQ(user.iconId, 128);
    EXPECT_EQ(user.flags, 0);
}

TEST_F(LoginTest, LoginMessageFollowsItsSwitches) {
    // Without loginPm nothing is sent, whatever guestOnly says. With loginPm on, everybody gets
    // the message unless guestOnly narrows it to guests, which leaves out only the administrator
    // in the last case.
    struct Case {
        bool loginPm;
        bool guestOnly;
        bool asGuest;
        bool sent;
    } cases[] = {
        {false, false, true, false}, {false, true, true, false}, {true, false, true, true},
        {true, false, false, true},  {true, true, true, true},   {true, true, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "pm " << k.loginPm << " guest only " << k.guestOnly
                                        << " guest " << k.asGuest);
        restart([&](ServerConfig& c) {
            c.loginPmCheck = k.loginPm;
            c.guestPmCheck = k.guestOnly;
        });
        TestClient c = k.asGuest ? loggedIn("g") : loggedIn("op", "admin", "qorvu");
        // loggedIn has read up to the access message, so anything arriving now comes after it and
        // can only be the login message.
        auto next = c.readTransaction(300);
        EXPECT_EQ(next.has_value(), k.sent);
        if (next) {
            EXPECT_EQ(next->id(), TranServerMessage);
            // The cases leave loginMessage alone, so this is its default text.
            EXPECT_EQ(next->text(FieldData), "Welcome...");
        }
    }
}

TEST_F(LoginTest, AgreementIsSentOnlyWhenThereIsOneAndTheAccountWantsIt) {
    // Created once for all cases, as the server is not restarted between them. NoAgreement is the
    // bit that keeps the agreement from this account.
    createAccount("quiet", "pw", {AnyName, NoAgreement});
    struct Case {
        std::optional<std::string> file; // nullopt: no file
        const char* login;
        const char* password;
        bool sent;
    } cases[] = {
        {"terms", "guest", "", true},
        {"terms", "quiet", "pw", false},
        {"", "guest", "", false},
        {std::nullopt, "guest", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.login + std::string(" file ") + k.file.value_or("<none>"));
        // Removes what the case before wrote, so that the last case really runs without a file.
        std::remove(agreementPath().c_str());
        if (k.file)
            writeFile(agreementPath(), *k.file);
        TestClient c = f.connect();
        ASSERT_TRUE(c.send(TestClient::loginRequest("n", std::string(k.login), k.password)));
        auto reply = c.readTransaction();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packet.errorCode(), 0u);
        // For these logins the agreement goes out between the reply and the access message, so the
        // type of this one transaction tells whether it was sent. An empty file counts as no
        // agreement.
        auto next = c.readTransaction();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id(), k.sent ? TranShowAgreement : TranUserAccess);
    }
}

TEST_F(LoginTest, WrongPasswordIsRefusedAndTheClientMayTryAgain) {
    // Logged in before the attempt, so it would be told if the refused client became visible.
    TestClient watcher = loggedIn("w");
    TestClient c = f.connect();
    uint16_t id = f.lastUserId();
    auto refused = c.login("op", std::string("admin"), "wrong");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->packet.errorCode(), 1u);
    EXPECT_EQ(fieldIds(*refused), std::vector<uint16_t>{FieldErrorText});
    // The same text as for an unknown account, so the reply does not tell a wrong password from a
    // wrong login.
    EXPECT_EQ(refused->text(FieldErrorText), MessageTable::text(102));
    EXPECT_TRUE(c.quietFor(200));
    EXPECT_FALSE(userState(id).loggedIn);
    EXPECT_TRUE(watcher.quietFor(100));

    // The retry goes over the same connection, and the user keeps the id read before the refusal,
    // as the arrival below shows.
    auto accepted = c.login("op", std::string("admin"), "qorvu");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->packet.errorCode(), 0u);
    auto arrival = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(arrival);
    // The account holds the disconnect privilege: shown as an administrator.
    EXPECT_EQ(dataPart(arrival->bytes), dataPart(userChanged("op", id, 128, Admin)));
}

TEST_F(LoginTest, LoginFieldDecidesTheAccount) {
    const std::string noName;
    struct Case {
        const char* what;
        std::optional<std::string> login; // nullopt: no field 105 (nor 106)
        std::string nickname;             // empty: no field 102
        uint16_t version;                 // 0: no field 160
        bool accepted;
        // Differs from accepted where a login brings a version but no name: it gets in, yet others
        // do not see it.
        bool listed;
    } cases[] = {
        {"no login field", std::nullopt, "g", 151, true, true},
        {"empty login with a name", "", "g", 0, true, true},
        {"empty login with a version only", "", noName, 151, true, false},
        {"empty login, no name, no version", "", noName, 0, false, false},
        {"login starting with a zero byte", std::string("\0admin", 6), noName, 0, false, false},
        {"zero byte then a name: guest", std::string("\0admin", 6), "g", 0, true, true},
        {"unknown account", "nobody", "g", 151, false, false},
        {"dot", ".", "g", 151, false, false},
        {"dot dot", "..", "g", 151, false, false},
        {"slash", "/", "g", 151, false, false},
        {"path", "a/b", "g", 151, false, false},
        {"backslash", "\\", "g", 151, false, false},
        {"zero byte inside", std::string("gu\0est", 6), "g", 151, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TestClient c = f.connect();
        uint16_t id = f.lastUserId();
        // Built field by field so that a case can leave one out altogether. An empty login becomes
        // a guest when a name or a version comes with it and is refused with neither. A login
        // starting with a zero byte is treated as empty: refused on its own, a guest once there is
        // a name.
        HLPacket request(TranLogin, 3);
        if (k.login)
            request.addTextField(FieldUserLogin, *k.login, true);
        if (!k.nickname.empty())
            request.addTextField(FieldUserName, k.nickname);
        if (k.version != 0)
            request.addIntField(FieldVersion, k.version, 2);
        ASSERT_TRUE(c.send(request));
        // Replies carry the transaction type 0, so this waits for the answer and passes over
        // anything else.
        auto reply = c.waitFor(0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packet.errorCode(), k.accepted ? 0u : 1u);
        // An accepted reply has no error text field at all, for which text gives nullopt and not
        // an empty string.
        EXPECT_EQ(reply->text(FieldErrorText),
                  k.accepted ? std::nullopt : std::optional(MessageTable::text(102)));
        OnlineUser user = userState(id);
        EXPECT_EQ(user.loggedIn, k.accepted);
        EXPECT_EQ(user.listed(), k.listed);
        EXPECT_EQ(user.account.login, "guest"); // the fresh record or the guest account
        EXPECT_FALSE(c.waitClosed(50));         // a refusal keeps the connection
    }
}

TEST_F(LoginTest, VersionOnlyLoginStaysUnlistedUntilItNamesItself) {
    writeFile(agreementPath(), "terms");
    uint16_t watcherId = 0;
    TestClient watcher = loggedIn("w", {}, "", &watcherId);
    TestClient late = f.connect();
    uint16_t lateId = f.lastUserId();
    HLPacket request(TranLogin, 1);
    // Neither login nor name is sent; the version alone is enough for a guest login.
    request.addIntField(FieldVersion, 190, 2);
    ASSERT_TRUE(late.send(request));
    // Everything a login sends arrives at once, without waiting for a name.
    std::vector<uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto t = late.readTransaction();
        ASSERT_TRUE(t);
        ids.push_back(t->id());
    }
    // With version 190 the access message comes before the agreement. A login with version 123
    // gets them the other way round, as the first test checks.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, TranUserAccess, TranShowAgreement}));
    EXPECT_TRUE(watcher.quietFor(200));

    // The others' list leaves it out; asked about, it is found all the same.
    ASSERT_TRUE(watcher.send(HLPacket(TranGetUserList, 2)));
    auto list = watcher.waitFor(0);
    ASSERT_TRUE(list);
    // The single entry is the watcher's own, followed by the subject. An entry for the late client
    // would add a second one.
    EXPECT_EQ(fieldIds(*list), (std::vector<uint16_t>{FieldUserListEntry, FieldChatSubject}));
    HLPacket ask(TranGetUserInfo, 3);
    ask.addIntField(FieldUserId, lateId, 2);
    ASSERT_TRUE(watcher.send(ask));
    auto info = watcher.waitFor(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->packet.errorCode(), 0u);
    EXPECT_EQ(info->integer(FieldUserId), lateId);
    EXPECT_EQ(info->text(FieldUserName), "unnamed");
    // The name field says "unnamed" while the text leaves the user line blank. Searching backwards
    // from position 0 matches only at the very start, and stopping at "Online: " leaves the
    // changing time out of the comparison.
    EXPECT_EQ(info->text(FieldData)->rfind(
                  "    User: \r      ID: " + std::to_string(lateId) + "\r  Online: ", 0),
              0u);

    HLPacket name(TranSetUserInfo, 4);
    name.addTextField(FieldUserName, "late");
    name.addIntField(FieldUserIcon, 7, 2);
    ASSERT_TRUE(late.send(name));
    // Here the client itself is told as well, because this is a change of user information. A
    // login that brings its name is announced to the others only.
    for (TestClient* c : {&watcher, &late}) {
        auto arrival = c->waitFor(TranUserChanged);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(dataPart(arrival->bytes), dataPart(userChanged("late", lateId, 7, 0)));
    }
    EXPECT_TRUE(userState(lateId).listed());
    // The entry in the connect log carries the name given after the login.
    EXPECT_NE(f.log("connect.log").find("127.0.0.1\tguest\tlate"), std::string::npos);
    EXPECT_NE(watcherId, lateId);
}

TEST_F(LoginTest, NicknamesLoseLineBreaksAndAreCutAt31Bytes) {
    TestClient watcher = loggedIn("w");
    // In the last case 30 letters and the CR fill the 31 bytes, the rest is cut, and removing the
    // CR leaves 30. Cleaning before cutting would have kept one "z" as well.
    struct Case {
        std::string sent;
        std::string shown;
    } cases[] = {
        {"a\rb\nc", "abc"},
        {std::string(40, 'x'), std::string(31, 'x')},
        // Cut first, then cleaned: the name is what fits in 31 bytes, without its breaks.
        {std::string(30, 'y') + "\r\nzz", std::string(30, 'y')},
    };
    for (const auto& k : cases) {
        uint16_t id = 0;
        TestClient c = loggedIn(k.sent, {}, "", &id);
        auto arrival = watcher.waitFor(TranUserChanged);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->integer(FieldUserId), id);
        EXPECT_EQ(arrival->text(FieldUserName), k.shown);
    }
}

TEST_F(LoginTest, LeechNicknameBansGuestsOnly) {
    TestClient watcher = loggedIn("w");
    // An address of its own within the loopback range, so the ban falls on this client and not on
    // the watcher at 127.0.0.1.
    TestClient leech = f.connect("127.0.0.5");
    ASSERT_TRUE(leech.send(TestClient::loginRequest("fast@ hgrab 2.0", std::string("guest"))));
    EXPECT_TRUE(leech.waitClosed());
    EXPECT_TRUE(watcher.quietFor(200));
    f.onServer([](HLServer& s) {
        ASSERT_EQ(s.dataBase().bans().size(), 1u);
        const BanEntry& ban = s.dataBase().bans()[0];
        EXPECT_EQ(ban.address, "127.0.0.5");
        EXPECT_EQ(ban.reason, "being a leech");
        EXPECT_EQ(ban.expiry, 0);
    });
    TestClient again;
    // A banned address can still open the connection; the refusal shows only in the handshake.
    ASSERT_TRUE(again.connect(f.port(), "127.0.0.5"));
    EXPECT_FALSE(again.handshake());

    TestClient registered = f.connect("127.0.0.6");
    auto reply = registered.login("fast@ hgrab 2.0", std::string("admin"), "qorvu");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet.errorCode(), 0u);
    EXPECT_TRUE(watcher.waitFor(TranUserChanged));
}

TEST_F(LoginTest, GuestTakingAnAdministratorsNameIsBanned) {
    uint16_t bossId = 0;
    // The rule looks at addresses as well as names, so the administrator gets one that the cases
    // can share or avoid.
    TestClient boss = loggedIn("Boss", std::string("admin"), "qorvu", &bossId, "127.0.0.2");
    // "Bo\rss" is caught too: the line break is gone by the time the names are compared.
    struct Case {
        const char* source;
        const char* login;
        const char* password;
        std::string name;
        bool banned;
    } cases[] = {
        {"127.0.0.3", "guest", "", "Boss", true},       {"127.0.0.7", "guest", "", "Bo\rss", true},
        {"127.0.0.2", "guest", "", "Boss", false},      // the administrator's own address
        {"127.0.0.4", "admin", "qorvu", "Boss", false}, // administrators may share a name
        {"127.0.0.8", "guest", "", "boss", false},      // bytes compared, case and all
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.source) + " " + k.login + " " + k.name);
        uint16_t id = 0;
        // Logs in under a name nobody holds, so that the rename alone can set off the ban. Taking
        // the name during the login is left to the next test.
        TestClient c = loggedIn("someone", std::string(k.login), k.password, &id, k.source);
        // Takes the arrival out of the administrator's queue; otherwise the loop below would meet
        // this announcement and report it as a stolen name.
        ASSERT_TRUE(boss.waitFor(TranUserChanged));
        HLPacket rename(TranSetUserInfo, 9);
        rename.addTextField(FieldUserName, k.name);
        ASSERT_TRUE(c.send(rename));
        if (k.banned) {
            EXPECT_TRUE(c.waitClosed());
            // The administrator never sees the stolen name, only the departure.
            for (auto t = boss.readTransaction(); t; t = boss.readTransaction()) {
                // Any announcement ahead of the departure would have shown the name. The loop ends
                // at this client's departure or when nothing more arrives; the id is compared
                // because clients of earlier rounds may be leaving too.
                EXPECT_NE(t->id(), TranUserChanged);
                if (t->id() == TranUserLeft && t->integer(FieldUserId) == id)
                    break;
            }
            bool found = false;
            f.onServer([&](HLServer& s) {
                // Bans from earlier rounds are still in the list, so the entry is searched for by
                // address, reason and expiry instead of being expected at a fixed place.
                for (const BanEntry& ban : s.dataBase().bans())
                    found |= ban.address == k.source && ban.reason == "stealing an admin's name" &&
                             ban.expiry == 0;
            });
            EXPECT_TRUE(found);
        } else {
            // A rename goes to everybody, so the client itself and the administrator both receive
            // it.
            auto changed = c.waitFor(TranUserChanged);
            ASSERT_TRUE(changed);
            EXPECT_EQ(changed->integer(FieldUserId), id);
            EXPECT_EQ(changed->text(FieldUserName), k.name);
            EXPECT_TRUE(boss.waitFor(TranUserChanged));
        }
    }
    EXPECT_TRUE(userState(bossId).listed());
}

TEST_F(LoginTest, GuestLoggingInUnderAnAdministratorsNameIsBanned) {
    TestClient boss = loggedIn("Boss", std::string("admin"), "qorvu", nullptr, "127.0.0.2");
    // From another address the name is stolen; from the administrator's own it is not.
    TestClient thief = f.connect("127.0.0.3");
    ASSERT_TRUE(thief.send(TestClient::loginRequest("Boss", std::string("guest"))));
    EXPECT_TRUE(thief.waitClosed());
    TestClient twin = loggedIn("Boss", std::string("guest"), "", nullptr, "127.0.0.2");
    // Thief and twin use the same name, so this arrival alone does not tell them apart. The quiet
    // check at the end shows that there was just one.
    auto arrival = boss.waitFor(TranUserChanged);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->text(FieldUserName), "Boss");
    f.onServer([](HLServer& s) {
        ASSERT_EQ(s.dataBase().bans().size(), 1u);
        EXPECT_EQ(s.dataBase().bans()[0].address, "127.0.0.3");
        EXPECT_EQ(s.dataBase().bans()[0].reason, "stealing an admin's name");
    });
    // The administrator only ever saw the twin arrive.
    EXPECT_TRUE(boss.quietFor(200));
}

TEST_F(LoginTest, FailedLoginsAreLoggedAndGuessingIsBanned) {
    // Nine failures, "guess0" to "guess8", get no more than a refusal; the tenth, "guess9", brings
    // the ban.
    constexpr int kBeforeBan = 9;
    // Spread over connections, as a guesser avoiding the flood rule would.
    for (int i = 0; i < kBeforeBan; ++i) {
        TestClient c = f.connect("127.0.0.5");
        auto refused = c.login("op", std::string("admin"), "guess" + std::to_string(i));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text(FieldErrorText), MessageTable::text(102));
    }
    std::string accounts = f.log("account.log");
    // One line for each failure and no others, as nobody else has tried to log in up to this
    // point.
    EXPECT_EQ(std::count(accounts.begin(), accounts.end(), '\n'), kBeforeBan);
    // The pattern starts at a tab, which leaves whatever the line has in front of the address out
    // of the comparison.
    EXPECT_NE(accounts.find("\t127.0.0.5\tadmin\top\tLogin failed\tadmin\r\n"), std::string::npos);
    EXPECT_EQ(accounts.find("guess"), std::string::npos) << "a password reached the log";

    // Another address is not touched by these failures.
    TestClient other = f.connect("127.0.0.6");
    // One failure from a second address. The connection stays open, to be used again after the
    // ban.
    ASSERT_TRUE(other.login("x", std::string("admin"), "wrong"));

    TestClient tenth = f.connect("127.0.0.5");
    auto refused = tenth.login("op", std::string("admin"), "guess9");
    ASSERT_TRUE(refused);
    // The last guess still gets its refusal before the connection closes, so the reply is read
    // before waiting for the end.
    EXPECT_EQ(refused->text(FieldErrorText), MessageTable::text(102));
    EXPECT_TRUE(tenth.waitClosed());
    std::string log = f.log("varnel.log");
    // Shows guest and unnamed where the account log has admin and op: a refused login leaves the
    // user's fresh record as it was.
    EXPECT_NE(log.find("\t127.0.0.5\tguest\tunnamed\tguessing passwords\r\n"), std::string::npos);
    TestClient again;
    ASSERT_TRUE(again.connect(f.port(), "127.0.0.5"));
    EXPECT_FALSE(again.handshake());
    // The ban holds for the guessing address, not for the account, so the right password still
    // works from elsewhere, even after a failure there.
    auto accepted = other.login("op", std::string("admin"), "qorvu");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->packet.errorCode(), 0u);
}

TEST_F(LoginTest, OthersSeeArrivalAndDeparture) {
    TestClient watcher = loggedIn("op", std::string("admin"), "qorvu");
    TestClient alice = f.connect();
    uint16_t aliceId = f.lastUserId();
    ASSERT_TRUE(alice.send(TestClient::loginRequest("alice", std::nullopt, "", 151, 141)));
    auto arrival = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(dataPart(arrival->bytes), dataPart(userChanged("alice", aliceId, 141, 0)));
    // The newcomer is not told about itself.
    ASSERT_TRUE(alice.waitFor(TranUserAccess));
    // Version 151 is told even when no agreement exists, and after the access message; a login
    // with version 123 gets nothing in that case. It has to be read here, or the quiet check would
    // fail.
    ASSERT_TRUE(alice.waitFor(TranShowAgreement)); // that there is none
    EXPECT_TRUE(alice.quietFor(200));
    EXPECT_NE(f.log("connect.log").find("127.0.0.1\tguest\talice"), std::string::npos);

    // Closing the connection is all the client does; the server announces the departure on its
    // own.
    alice.close();
    auto departure = watcher.waitFor(TranUserLeft);
    ASSERT_TRUE(departure);
    HLPacket left(TranUserLeft);
    left.addIntField(FieldUserId, aliceId, 2);
    EXPECT_EQ(dataPart(departure->bytes), dataPart(left));
}

TEST_F(LoginTest, UserListShowsListedClientsInOrder) {
    uint16_t opId = 0;
    // Connected before the other client, so its entry has to come first in the list.
    TestClient op = loggedIn("op", std::string("admin"), "qorvu", &opId);
    // Set directly on the server, so that the subject closing each list has a known text.
    f.onServer([](HLServer& s) { s.chatSubject() = "topic"; });
    TestClient c = f.connect();
    uint16_t id = f.lastUserId();

    auto listOf = [&](uint32_t task) {
        EXPECT_TRUE(c.send(HLPacket(TranGetUserList, task)));
        auto reply = c.waitFor(0);
        // A missing reply becomes an empty byte list. It can never equal an expected one, which
        // holds at least the subject field.
        return reply ? dataPart(reply->bytes) : Bytes{};
    };
    auto expected = [](std::initializer_list<std::string> entries) {
        HLPacket p;
        for (const std::string& e : entries)
            p.addField(FieldUserListEntry, e.size(), e.data());
        p.addTextField(FieldChatSubject, "topic");
        return dataPart(p);
    };
    const std::string opEntry = listEntry(opId, 128, Admin, "op");
    EXPECT_EQ(listOf(1), expected({opEntry})); // before any login

    HLPacket request(TranLogin, 2);
    request.addIntField(FieldVersion, 151, 2);
    ASSERT_TRUE(c.send(request));
    ASSERT_TRUE(c.waitFor(TranUserAccess));
    EXPECT_EQ(listOf(3), expected({opEntry})); // logged in, not listed

    HLPacket name(TranSetUserInfo, 4);
    name.addTextField(FieldUserName, "me");
    name.addIntField(FieldUserIcon, 5, 2);
    // Giving a name is what puts the client on the list; its entry then follows the older one.
    ASSERT_TRUE(c.send(name));
    ASSERT_TRUE(c.waitFor(TranUserChanged));
    EXPECT_EQ(listOf(5), expected({opEntry, listEntry(id, 5, 0, "me")}));
}

TEST_F(LoginTest, UserInformationTexts) {
    // Only this address gets a host name, so g is the one user whose information has a Hostname
    // line.
    fakeNames().name("127.0.0.1", "loop.test");
    uint16_t opId = 0, gId = 0, silentId = 0, askerId = 0;
    TestClient op = loggedIn("op", std::string("admin"), "qorvu", &opId, "127.0.0.9");
    TestClient g = loggedIn("g", {}, "", &gId, "127.0.0.1", 151);
    // Given version 0, this user must be shown with "None sent" in place of a number.
    TestClient silent = loggedIn("s", {}, "", &silentId, "127.0.0.9", 0);
    TestClient asker = loggedIn("a", {}, "", &askerId, "127.0.0.10");
    uint16_t nulId = 0;
    // The length is passed along because a plain literal would end at the zero byte.
    TestClient nul = loggedIn(std::string("n\0ul", 4), {}, "", &nulId, "127.0.0.11");
    // The host name comes from the lookup thread.
    for (int i = 0; i < 200; ++i) {
        // Asks up to 200 times with 10 ms in between, about two seconds in all. If the name never
        // comes, the loop just ends and the comparison with "loop.test" fails later.
        bool resolved = false;
        f.onServer([&](HLServer& s) { resolved = !s.findUser(gId)->hostName().empty(); });
        if (resolved)
            break;
        std::this_thread::sleep_for(10ms);
    }

    time_t base = 0;
    f.onServer([&](HLServer& s) {
        base = std::time(nullptr);
        // 3661 seconds are one hour, one minute and one second, so the text reads "1 hr 1 min 1
        // sec", or "2 secs" if the clock ticks once.
        for (uint16_t id : {opId, gId, silentId, askerId, nulId})
            s.findUser(id)->user().loginTime = base - 3661;
        OnlineUser& away = s.findUser(gId)->user();
        away.flags |= Away;
        // 125 seconds without activity give "2 mins 5 secs" on the Idle line. Flag and time are
        // set by hand, so the test need not wait for the user to go away.
        away.lastActivityTime = base - 125;
    });
    // The clock may tick once between setting the times and the answer.
    auto texts = [&](const std::function<std::string(int)>& text) {
        // Builds the text for no tick and for one tick; the check accepts either.
        return std::vector<std::string>{text(0), text(1)};
    };
    auto online = [](int tick) {
        return "  Online: 1 hr 1 min " + std::to_string(1 + tick) + " sec" + (tick ? "s" : "");
    };
    const std::string headers =
        "\r__________ Downloads ___________\r\r___________ Uploads ____________\r\r";

    // The detailed text goes to an asker with the privilege and to users asking about themselves.
    // Others get only the name, the id and the time online.
    struct Case {
        const char* what;
        TestClient* asker;
        std::optional<uint32_t> about; // nullopt: no field 103
        uint16_t shownId;              // 0: not found
        std::string shownName;
        std::vector<std::string> texts; // any one of them
    } cases[] = {
        {"detailed about an away user with a host name", &op, gId, gId, "g", texts([&](int t) {
             return "    User: g\r      ID: " + std::to_string(gId) +
                    "\r   Login: guest\r Address: 127.0.0.1\r" + online(t) + "\r    Idle: 2 mins " +
                    std::to_string(5 + t) + " secs" + "\rHostname: loop.test\r Version: 151" +
                    headers;
         })},
        {"detailed about a user without a version", &op, silentId, silentId, "s", texts([&](int t) {
             return "    User: s\r      ID: " + std::to_string(silentId) +
                    "\r   Login: guest\r Address: 127.0.0.9\r" + online(t) +
                    "\r Version: None sent" + headers;
         })},
        {"brief without the privilege", &asker, opId, opId, "op", texts([&](int t) {
             return "    User: op\r      ID: " + std::to_string(opId) + "\r" + online(t);
         })},
        {"detailed about oneself", &asker, askerId, askerId, "a", texts([&](int t) {
             return "    User: a\r      ID: " + std::to_string(askerId) +
                    "\r   Login: guest\r Address: 127.0.0.10\r" + online(t) + "\r Version: 123" +
                    headers;
         })},
        // The text's C format ends a name at its NUL; the name field keeps its bytes.
        {"a nickname cut at its NUL", &asker, nulId, nulId, std::string("n\0ul", 4),
         texts([&](int t) {
             return "    User: n\r      ID: " + std::to_string(nulId) + "\r" + online(t);
         })},
        {"id 0", &op, 0u, 0, "", {}},
        {"no id", &op, std::nullopt, 0, "", {}},
        {"unknown id", &op, 999u, 0, "", {}},
        {"id beyond 16 bits", &op, 0x10000u | gId, 0, "", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The id is sent four bytes wide so that 0x10000 plus g's id fits. Cut down to 16 bits it
        // would name g, yet the expected answer is that no such user exists.
        HLPacket request(TranGetUserInfo, 11);
        if (k.about)
            request.addIntField(FieldUserId, *k.about, 4);
        ASSERT_TRUE(k.asker->send(request));
        auto reply = k.asker->waitFor(0);
        ASSERT_TRUE(reply);
        if (k.shownId == 0) {
            EXPECT_EQ(reply->packet.errorCode(), 1u);
            EXPECT_EQ(reply->text(FieldErrorText), MessageTable::text(103));
            continue;
        }
        EXPECT_EQ(reply->packet.errorCode(), 0u);
        EXPECT_EQ(fieldIds(*reply), (std::vector<uint16_t>{FieldUserId, FieldUserName, FieldData}));
        EXPECT_EQ(reply->integer(FieldUserId), k.shownId);
        EXPECT_EQ(reply->text(FieldUserName), k.shownName);
        EXPECT_TRUE(reply->text(FieldData) == k.texts[0] || reply->text(FieldData) == k.texts[1])
            << *reply->text(FieldData);
    }
    // Asking is not activity: the away user stays away.
    EXPECT_TRUE(userState(gId).flags & Away);
}

TEST_F(LoginTest, SetUserInfoAnnouncesToEverybodyWithoutReply) {
    uint16_t id = 0;
    TestClient watcher = loggedIn("op", std::string("admin"), "qorvu");
    TestClient c = loggedIn("one", {}, "", &id);
    // Takes the arrival of c off the queue, since the loop below reads the very next transaction.
    ASSERT_TRUE(watcher.waitFor(TranUserChanged));

    // Mixes fields the server takes over, name and icon, with ones it must replace, id 999 and
    // flags 0xFFFF, and ones it only passes on, the options and field 215.
    HLPacket rename(TranSetUserInfo, 6);
    rename.addIntField(FieldOptions, 1, 2);
    rename.addIntField(FieldUserId, 999, 2); // the server writes id and flags itself
    rename.addTextField(FieldUserName, "two");
    rename.addTextField(215, "gone fishing");
    rename.addIntField(FieldUserFlags, 0xFFFF, 2);
    rename.addIntField(FieldUserIcon, 200, 2);
    ASSERT_TRUE(c.send(rename));

    HLPacket expected = userChanged("two", id, 200, 0);
    // Passed-on fields come first, in the order they were sent, then the ones the server writes
    // itself. The comparison is by bytes, so another order would fail.
    HLPacket withCopies(TranUserChanged);
    withCopies.addIntField(FieldOptions, 1, 2);
    withCopies.addTextField(215, "gone fishing");
    for (HLField field : expected)
        withCopies.addFieldCopy(field);
    for (TestClient* receiver : {&watcher, &c}) {
        // Takes the very next transaction, so a reply sent ahead of the announcement would be
        // noticed. The quiet check after the loop covers one sent later.
        auto changed = receiver->readTransaction();
        ASSERT_TRUE(changed);
        EXPECT_FALSE(changed->isReply());
        EXPECT_EQ(changed->id(), TranUserChanged);
        EXPECT_EQ(dataPart(changed->bytes), dataPart(withCopies));
    }
    EXPECT_TRUE(c.quietFor(200));

    // Without a name field the name stays; only the icon changes.
    HLPacket icon(TranSetUserInfo, 7);
    icon.addIntField(FieldUserIcon, 3, 2);
    ASSERT_TRUE(c.send(icon));
    auto changed = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(changed);
    // Nothing is left of the options and field 215 from the first request: passed-on fields belong
    // to the one announcement.
    EXPECT_EQ(dataPart(changed->bytes), dataPart(userChanged("two", id, 3, 0)));
    EXPECT_EQ(userState(id).nickname, "two");
}

TEST_F(LoginTest, SecondLoginIsIgnored) {
    TestClient watcher = loggedIn("w");
    uint16_t id = 0;
    TestClient c = loggedIn("g", {}, "", &id);
    ASSERT_TRUE(watcher.waitFor(TranUserChanged));
    // The login and password are valid, so a server that acted on this request would turn the
    // guest into the administrator.
    ASSERT_TRUE(c.send(TestClient::loginRequest("op", std::string("admin"), "qorvu")));
    // Ignored means without any reply, not even an error; the watcher must not hear of it either.
    EXPECT_TRUE(c.quietFor(300));
    EXPECT_TRUE(watcher.quietFor(50));
    // The stored record shows what silence alone cannot: account and nickname are still those of
    // the first login.
    OnlineUser user = userState(id);
    EXPECT_EQ(user.account.login, "guest");
    EXPECT_EQ(user.nickname, "g");
}

} // namespace
