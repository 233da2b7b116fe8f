/*
 * Drives the account transactions of a running test server over real client connections and checks
 * the reply bytes, the account files under Users/, the account log, the trash and the messages
 * that reach online users. The fixture starts the server. addAccount and stored go straight to its
 * database, while logIn and ask go through the protocol, so a test can prepare a state, send one
 * request and compare both sides. Many tests take a folder snapshot before a request and compare
 * it afterwards to show that a refusal left nothing behind. Table-driven tests run their cases in
 * order on one server, so later cases can build on what earlier ones stored.
 */
#include "accounts/UserData.h"
#include "storage/AtomicFile.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/ServerFixture.h"
#include "support/TrashSandbox.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace wirebytes;

namespace {

// ---------------------------------------------------------------------------------------------
// Account wire bytes beside the shared ones.

std::string inverted(std::string s) {
    // Subtracting from 255 flips the bits of a byte and is its own inverse: 'a' (0x61) becomes
    // 0x9E, and 0x9E becomes 'a' again. The same helper therefore builds requests and expected
    // replies. The cast to unsigned char matters where char is signed, as bytes from 0x80 up would
    // otherwise enter the subtraction as negative numbers.
    for (char& c : s)
        c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return s;
}

// A batch entry or account summary travels as one FieldData holding a field list.
F entry(const std::vector<F>& fields) {
    // The inner list is complete in itself, so it can sit as the value of a FieldData next to
    // other entries. The batch tests pass several of these in one request, and the list test
    // expects one for each account.
    return {FieldData, list(fields)};
}

// The length is given because the bytes contain zeros: built from the bare literal, the string
// would end at the first zero, after 6 bytes here and after 4 in the guest's set below.
const std::string kAdminAccess = std::string("\xFF\xF3\xCF\xEF\xFF\x80\0\0", 8);
const std::string kGuestAccess = std::string("\x60\x60\x0C\x20\0\0\0\0", 8);

// ---------------------------------------------------------------------------------------------
// The trash. GLib fixes its location at the first use in a process, so a process gets either a
// working trash kept for its whole life or one that cannot exist. ctest runs each test in a
// process of its own; run together, the tests needing the other kind skip.

// ---------------------------------------------------------------------------------------------

class AccountAdminTest : public ::testing::Test {
protected:
    // Runs after the constructors, so a derived fixture can still choose the kind of trash by
    // setting mTrashAvailable in its constructor.
    void SetUp() override {
        // The trash is settled before the server starts, so no deletion can fix its location
        // first. The skip returns from SetUp at once: the server is not started and the test body
        // does not run.
        if (!pointTrash(mTrashAvailable))
            GTEST_SKIP() << "the trash was fixed elsewhere in this process; run under ctest";
        f.start([](ServerConfig& c) { c.maxClientPerAddr = 50; });
    }

    // Ends with a slash, so that callers append a login directly: users() + "carol/UserData".
    std::string users() const { return f.dir() / "Users/"; }

    // A client logged in with this account; the access message of the login is read.
    TestClient logIn(const std::string& login, const std::string& password,
                     const std::string& nickname, uint16_t version = 151,
                     uint16_t* userId = nullptr) {
        // The checks here are EXPECT, not ASSERT, because a fatal assertion can only stand in a
        // function returning void. A failed login is therefore reported, and the client is
        // returned all the same.
        TestClient c = f.connect();
        auto reply = c.login(nickname, login, password, version);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0) << "login as " << login;
        // Taking this message off the connection now means that a later wait for TranUserAccess
        // sees the one caused by a change to the account, not the one of the login.
        auto access = c.waitFor(TranUserAccess);
        EXPECT_TRUE(access);
        // The access message also tells the client its own user id. The caller's variable stays
        // untouched when no message came, and becomes 0 when the message lacks the field.
        if (userId && access)
            *userId = static_cast<uint16_t>(access->integer(FieldUserId).value_or(0));
        // Clients below version 150, such as those made with admin(0), are not made to wait for an
        // agreement.
        if (version >= 150) {
            EXPECT_TRUE(c.waitFor(TranShowAgreement)); // a modern login ends with it
        }
        return c;
    }
    // Version 0 gives a client that counts as having no version, which several account rules treat
    // differently. The nickname "op" is the third column of the expected log entries.
    TestClient admin(uint16_t version = 151) { return logIn("admin", "qorvu", "op", version); }

    // Sends a request and returns the bytes of its reply.
    static std::string ask(TestClient& c, const HLPacket& packet) {
        // A reply is awaited as transaction type 0, whatever the request was. The task number is
        // part of the returned bytes, so comparing them also proves that the answer belongs to
        // this request. The text for a missing reply equals no packet, so the comparison then
        // fails with a readable message.
        EXPECT_TRUE(c.send(packet));
        auto reply = c.waitFor(0);
        return reply ? bytesOf(*reply) : "<no reply>";
    }

    // Writes through the database and not through a transaction, so no caller's privileges limit
    // the access bits and no entry appears in the account log. The access text must hold at least
    // 8 bytes, since that many are read from it. A failed ASSERT leaves only this helper; the test
    // itself goes on.
    void addAccount(const std::string& login, const std::string& name, const std::string& password,
                    const std::string& access) {
        Account a;
        a.login = login;
        a.name = name;
        a.password = password;
        a.access = AccessBits::fromBytes(reinterpret_cast<const uint8_t*>(access.data()), 8);
        bool created = false;
        f.onServer(
            [&](HLServer& s) { created = s.dataBase().createAccount(a) == StoreResult::Written; });
        ASSERT_TRUE(created) << login;
    }

    // Reads the account through the server's database, giving an empty optional when it cannot be
    // loaded. Tests use it both for the contents of an account and as a check that it exists.
    std::optional<Account> stored(const std::string& login) {
        Account a;
        a.login = login;
        bool loaded = false;
        f.onServer([&](HLServer& s) { loaded = s.dataBase().loadAccount(a, false); });
        return loaded ? std::optional<Account>(a) : std::nullopt;
    }

    // The marker for a missing account has 6 characters and so can never equal a set of 8 access
    // bytes.
    std::string storedAccess(const std::string& login) {
        auto a = stored(login);
        return a ? std::string(reinterpret_cast<const char*>(a->access.bytes()), 8) : "<none>";
    }

    // The account log without its time stamps.
    std::vector<std::string> accountLog() const {
        std::vector<std::string> entries;
        std::string text = f.log("account.log");
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            // Without a final CRLF, end is npos and the length is far too large, but substr stops
            // at the end of the text.
            std::string line = text.substr(start, end - start);
            // A line without a tab is kept whole, because npos + 1 wraps around to 0.
            entries.push_back(line.substr(line.find('\t') + 1));
            start = end == std::string::npos ? text.size() : end + 2;
        }
        return entries;
    }

    // Read once, in SetUp; setting it later has no effect.
    bool mTrashAvailable = true;
    // Belongs to the fixture object, which the test framework builds anew for each test, so
    // accounts and log entries do not carry over from one test to the next.
    ServerFixture f;
};

// Each refused request must change no file and write no log entry. The cases share one server and
// their order counts: the victim has to survive the refused deletion and be changed before the
// deleter removes it.
TEST_F(AccountAdminTest, EachTransactionNeedsItsPrivileges) {
    addAccount("reader", "R", "", bits({ReadAccount}));
    addAccount("creator", "C", "", bits({CreateAccount}));
    addAccount("deleter", "D", "", bits({DeleteAccount}));
    addAccount("modifier", "M", "", bits({ModifyAccount}));
    // Has all the privileges of "all4" but ReadAccount, which shows that a batch asks for the four
    // together, even when its only entry is a creation.
    addAccount("three", "T", "", bits({CreateAccount, DeleteAccount, ModifyAccount}));
    addAccount("all4", "A", "", bits({CreateAccount, DeleteAccount, ReadAccount, ModifyAccount}));
    addAccount("victim", "V", "", bits({}));

    // Asks for no access bits, because a creator may only hand out bits it holds itself; with
    // others the request could be refused for a reason this test is not about.
    const std::vector<F> create = {
        {FieldUserName, "N"}, {FieldUserLogin, inverted("newbie")}, {FieldUserAccess, bits({})}};
    const std::vector<F> change = {{FieldUserName, "Changed"},
                                   {FieldUserLogin, inverted("victim")},
                                   {FieldUserAccess, bits({})}};
    struct Case {
        const char* login;
        uint16_t transaction;
        std::vector<F> fields;
        // Otherwise the number of the message whose text the error reply must carry.
        int refusalText; // 0: allowed
    } cases[] = {
        {"guest", TranListAccounts, {}, 123},
        {"reader", TranListAccounts, {}, 123}, // listing needs ModifyAccount, not ReadAccount
        {"modifier", TranListAccounts, {}, 0},
        {"guest", TranGetAccount, {{FieldUserLogin, "guest"}}, 123},
        {"reader", TranGetAccount, {{FieldUserLogin, "guest"}}, 0},
        {"guest", TranNewAccount, create, 121},
        {"creator", TranNewAccount, create, 0},
        {"guest", TranSetAccount, change, 124},
        {"modifier", TranSetAccount, change, 0},
        {"three", TranUpdateAccounts, {entry(create)}, 124},
        {"all4", TranUpdateAccounts, {}, 0},
        {"guest", TranDeleteAccount, {{FieldData, inverted("victim")}}, 122},
        {"deleter", TranDeleteAccount, {{FieldData, inverted("victim")}}, 0},
    };
    uint32_t task = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + std::to_string(c.transaction));
        TestClient client = logIn(c.login, "", "x");
        // Taken after the login, so that the comparison covers the request alone. The log is
        // compared by its length and not with an empty one, as earlier allowed cases have added
        // entries.
        auto before = folderSnapshot(f.dir().path());
        size_t logged = accountLog().size();
        ASSERT_TRUE(client.send(request(c.transaction, ++task, c.fields)));
        auto reply = client.waitFor(0);
        ASSERT_TRUE(reply);
        if (c.refusalText != 0) {
            EXPECT_EQ(bytesOf(*reply), errorReply(task, MessageTable::utf8(c.refusalText)));
            EXPECT_EQ(folderSnapshot(f.dir().path()), before);
            EXPECT_EQ(accountLog().size(), logged);
        } else {
            EXPECT_EQ(reply->packet.errorCode(), 0u);
        }
    }
    // The allowed cases are checked above only by their error code; the final state shows that the
    // creation and the deletion really happened.
    EXPECT_TRUE(stored("newbie"));
    EXPECT_FALSE(stored("victim"));
}

// The order is by byte value, not alphabetical without regard to case: "Zed" comes before "admin"
// because 'Z' is 0x5A and 'a' is 0x61.
TEST_F(AccountAdminTest, ListGivesOneSummaryPerAccountSortedByLogin) {
    addAccount("bob", "Bob", "", bits({9}));
    addAccount("Zed", "Zed Z", "pw", bits({0, 63}));
    TestClient op = admin();
    // An account with a password is marked by a password field holding "x", and the password
    // itself is not sent. Accounts without one, here bob and guest, have no such field at all. The
    // order of the fields counts, since whole replies are compared byte by byte.
    F adminSummary = entry({{FieldUserName, "Administrator"},
                            {FieldUserLogin, inverted("admin")},
                            {FieldUserPassword, "x"},
                            {FieldUserAccess, kAdminAccess}});
    F bobSummary = entry(
        {{FieldUserName, "Bob"}, {FieldUserLogin, inverted("bob")}, {FieldUserAccess, bits({9})}});
    F guestSummary = entry({{FieldUserName, "Guest"},
                            {FieldUserLogin, inverted("guest")},
                            {FieldUserAccess, kGuestAccess}});
    F zedSummary = entry({{FieldUserName, "Zed Z"},
                          {FieldUserLogin, inverted("Zed")},
                          {FieldUserPassword, "x"},
                          {FieldUserAccess, bits({0, 63})}});
    EXPECT_EQ(ask(op, request(TranListAccounts, 7, {})),
              replyBytes(7, 0, {zedSummary, adminSummary, bobSummary, guestSummary}));
}

// The request names the login in plain bytes while the reply gives it inverted, unlike the other
// account transactions, which take inverted logins. Sending inverted("admin") here therefore finds
// nothing and is answered like an unknown login.
TEST_F(AccountAdminTest, ReadNamesTheLoginInPlainText) {
    TestClient versioned = admin(151);
    TestClient unversioned = admin(0);
    struct Case {
        TestClient* asker;
        std::string loginField;
        bool found;
        bool passwordMark;
    } cases[] = {
        {&versioned, "admin", true, true},
        {&unversioned, "admin", true, false}, // the mark goes only to clients with a version
        {&versioned, "guest", true, false},   // and only for accounts with a password
        {&versioned, inverted("admin"), false, false},
        {&versioned, "nobody", false, false},
    };
    uint32_t task = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loginField);
        std::string reply =
            ask(*c.asker, request(TranGetAccount, ++task, {{FieldUserLogin, c.loginField}}));
        if (!c.found) {
            EXPECT_EQ(reply, errorReply(task, MessageTable::utf8(129)));
            continue;
        }
        bool isAdmin = c.loginField == "admin";
        // Here the login comes before the name, the other way round than in the summaries of the
        // account list.
        std::vector<F> fields = {{FieldUserLogin, inverted(c.loginField)},
                                 {FieldUserName, isAdmin ? "Administrator" : "Guest"}};
        if (c.passwordMark)
            fields.push_back({FieldUserPassword, "x"});
        fields.push_back({FieldUserAccess, isAdmin ? kAdminAccess : kGuestAccess});
        EXPECT_EQ(reply, replyBytes(task, 0, fields));
    }
}

TEST_F(AccountAdminTest, CreatedAccountCanLogIn) {
    TestClient op = admin();
    EXPECT_EQ(ask(op, request(TranNewAccount, 3,
                              {{FieldUserName, "Carol"},
                               {FieldUserLogin, inverted("carol")},
                               {FieldUserPassword, inverted("s3cret")},
                               {FieldUserAccess, bits({ReadChat, SendChat})}})),
              replyBytes(3, 0, {}));
    // The file must equal the encoding of an account built here by hand, which shows that login
    // and password are turned back from their inverted form before they are stored.
    EXPECT_EQ(fileContents(users() + "carol/UserData"), encodeUserData([] {
                  Account a;
                  a.login = "carol";
                  a.name = "Carol";
                  a.password = "s3cret";
                  a.access.set(ReadChat);
                  a.access.set(SendChat);
                  return a;
              }()));
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tCreate\tcarol"});

    // A real login proves that the stored password works. Both attempts use the same connection,
    // so the test also relies on a refused login leaving it open.
    TestClient carol = f.connect();
    auto wrong = carol.login("c", "carol", "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->packet.errorCode(), 1u);
    auto right = carol.login("c", "carol", "s3cret");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->packet.errorCode(), 0u);
}

// The reply does not tell the caller that the login was taken: neither the name, the password nor
// the access bits of the request are applied, yet the log still gets a Create entry.
TEST_F(AccountAdminTest, CreateOfAnExistingAccountSucceedsAndWritesNothing) {
    const std::string before = fileContents(users() + "guest/UserData");
    TestClient op = admin();
    EXPECT_EQ(ask(op, request(TranNewAccount, 4,
                              {{FieldUserName, "Intruder"},
                               {FieldUserLogin, inverted("guest")},
                               {FieldUserPassword, inverted("taken")},
                               {FieldUserAccess, kAdminAccess}})),
              replyBytes(4, 0, {}));
    EXPECT_EQ(fileContents(users() + "guest/UserData"), before);
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tCreate\tguest"});
}

TEST_F(AccountAdminTest, ChangeReachesTheOnlineUsersOfTheAccountAtOnce) {
    // Without AnyName the account name is the name everybody sees.
    addAccount("carol", "Carol", "pw", bits({ReadChat, SendChat, DisconnectUser}));
    // The order of the logins matters: the watcher must be online before carol to receive the
    // announcement of her arrival, and the administrator comes first so that its own arrival is
    // not the one read.
    TestClient op = admin();
    TestClient watcher = logIn("guest", "", "watcher");
    uint16_t carolId = 0;
    TestClient carol = logIn("carol", "pw", "c", 151, &carolId);
    auto arrival = watcher.waitFor(TranUserChanged);
    ASSERT_TRUE(arrival);
    // carol has the Admin flag at first because her account holds DisconnectUser.
    ASSERT_EQ(arrival->integer(FieldUserFlags), Admin);

    // The single zero byte as password means "unchanged", which the check for "pw" further down
    // confirms.
    EXPECT_EQ(ask(op, request(TranSetAccount, 9,
                              {{FieldData, inverted("carol")},
                               {FieldUserName, "Caroline"},
                               {FieldUserLogin, inverted("carol")},
                               {FieldUserPassword, std::string(1, '\0')},
                               {FieldUserAccess, bits({ReadChat, SendChat})}})),
              replyBytes(9, 0, {}));

    // Taking DisconnectUser away clears the Admin flag in the same announcement.
    const std::string announced = list({{FieldUserName, "Caroline"},
                                        {FieldUserId, u16(carolId)},
                                        {FieldUserIcon, u16(128)},
                                        {FieldUserFlags, u16(0)}});
    // carol gets the announcement about herself as well as the others. Cutting the first 20 bytes
    // removes the packet header, so that only the field list is compared.
    for (TestClient* c : {&watcher, &carol}) {
        auto changed = c->waitFor(TranUserChanged);
        ASSERT_TRUE(changed);
        EXPECT_EQ(bytesOf(*changed).substr(20), announced);
    }
    auto access = carol.waitFor(TranUserAccess);
    ASSERT_TRUE(access);
    // The message carries GetClientInfo although the request did not set it. The bits of the live
    // session are compared with the stored account further down.
    EXPECT_EQ(bytesOf(*access).substr(20),
              list({{FieldUserId, u16(carolId)},
                    {FieldUserAccess, bits({ReadChat, SendChat, GetClientInfo})}}));
    EXPECT_TRUE(watcher.quietFor(200)) << "only the changed user gets an access message";

    auto account = stored("carol");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "Caroline");
    EXPECT_EQ(account->password, "pw");
    // The session holds its own copy of the account, so it is checked apart from the stored one: a
    // change that reached only the file would leave the user with the old rights until the next
    // login.
    f.onServer([&](HLServer& s) {
        const Account& online = s.findUser(carolId)->user().account;
        EXPECT_EQ(online.name, "Caroline");
        EXPECT_EQ(online.access, account->access);
    });
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tModify\tcarol"});
}

// Three forms have to be told apart: a field starting with a zero byte, an empty field and no
// field. Only the last depends on the client: with a version it empties the password, without one
// it keeps it.
TEST_F(AccountAdminTest, ChangeAppliesThePasswordRules) {
    addAccount("carol", "Carol", "old", bits({}));
    TestClient versioned = admin(151);
    TestClient unversioned = admin(0);
    struct Case {
        const char* what;
        TestClient* asker;
        // An empty optional leaves the field out of the request, while an empty string sends it
        // with no bytes.
        std::optional<std::string> passwordField; // as sent
        std::string stored;
    } cases[] = {
        {"new password", &versioned, inverted("new"), "new"},
        {"leading zero keeps", &versioned, std::string("\0\x91", 2), "old"},
        {"one zero byte keeps", &versioned, std::string(1, '\0'), "old"},
        {"empty field empties", &versioned, std::string(), ""},
        {"no field empties", &versioned, std::nullopt, ""},
        {"no field without version keeps", &unversioned, std::nullopt, "old"},
        {"zero byte without version keeps", &unversioned, std::string(1, '\0'), "old"},
        {"empty field without version empties", &unversioned, std::string(), ""},
    };
    uint32_t task = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the account back before each case. Otherwise the password "new" of the first case
        // would still be there in the second, which expects "old" to be kept.
        Account reset;
        reset.login = "carol";
        reset.name = "Carol";
        reset.password = "old";
        f.onServer([&](HLServer& s) { s.dataBase().saveAccount(reset, true); });
        std::vector<F> fields = {{FieldUserLogin, inverted("carol")}, {FieldUserName, "Carol"}};
        if (c.passwordField)
            fields.push_back({FieldUserPassword, *c.passwordField});
        fields.push_back({FieldUserAccess, bits({})});
        ++task;
        ASSERT_EQ(ask(*c.asker, request(TranSetAccount, task, fields)), replyBytes(task, 0, {}));
        EXPECT_EQ(stored("carol")->password, c.stored);
    }
    // Looks for the plain text of the password set by the first case.
    for (const std::string& entry : accountLog())
        EXPECT_EQ(entry.find("new"), std::string::npos) << "no password in the account log";
}

// A change replaces the whole set and merges nothing: carol starts with bits 1, 2 and 3, and after
// the first case only the two forced ones remain. The cases on carol follow each other without a
// reset, while dave and erin are created by their own cases.
TEST_F(AccountAdminTest, AccessAsStoredByCreateAndChange) {
    addAccount("carol", "Carol", "", bits({1, 2, 3}));
    TestClient versioned = admin(151);
    TestClient unversioned = admin(0);
    struct Case {
        const char* what;
        TestClient* asker;
        uint16_t transaction;
        const char* login;
        std::optional<std::string> accessField;
        std::string stored;
    } cases[] = {
        // Clients without a version cannot show these two bits, so they stay on.
        {"change without version", &unversioned, TranSetAccount, "carol", bits({}),
         bits({OpenChat, SendMessage})},
        {"change keeps the other bits", &unversioned, TranSetAccount, "carol", bits({DownloadFile}),
         bits({DownloadFile, OpenChat, SendMessage})},
        {"create without version", &unversioned, TranNewAccount, "dave", bits({}),
         bits({OpenChat, SendMessage})},
        {"change with version", &versioned, TranSetAccount, "carol", bits({}), bits({})},
        {"short field stores nothing", &versioned, TranSetAccount, "carol",
         std::string("\xFF\xFF\xFF\xFF", 4), bits({})},
        {"missing field stores nothing", &versioned, TranNewAccount, "erin", std::nullopt,
         bits({})},
        {"long field gives its first 8 bytes", &versioned, TranSetAccount, "carol",
         bits({0, 40}) + "\xFF", bits({0, 40})},
    };
    uint32_t task = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<F> fields = {{FieldUserLogin, inverted(c.login)}, {FieldUserName, "N"}};
        if (c.accessField)
            fields.push_back({FieldUserAccess, *c.accessField});
        ++task;
        ASSERT_EQ(ask(*c.asker, request(c.transaction, task, fields)), replyBytes(task, 0, {}));
        EXPECT_EQ(storedAccess(c.login), c.stored);
    }
}

TEST_F(AccountAdminTest, ChangeOfAMissingAccountOrALoginIsRefused) {
    TestClient op = admin();
    // Covers the two refused requests. The comparison has to come before the third request, which
    // succeeds and rewrites the guest's account.
    const auto before = folderSnapshot(f.dir().path());
    EXPECT_EQ(ask(op, request(TranSetAccount, 5,
                              {{FieldUserLogin, inverted("nobody")}, {FieldUserName, "N"}})),
              errorReply(5, MessageTable::utf8(129)));
    // A login cannot be changed: the previous login must be absent, empty or the same. Nor
    // does the attempt change the account the new login names.
    EXPECT_EQ(ask(op, request(TranSetAccount, 6,
                              {{FieldData, inverted("guest")},
                               {FieldUserLogin, inverted("admin")},
                               {FieldUserName, "Visitor"}})),
              errorReply(6, MessageTable::utf8(129)));
    EXPECT_EQ(folderSnapshot(f.dir().path()), before);
    EXPECT_EQ(ask(op, request(TranSetAccount, 7,
                              {{FieldData, ""},
                               {FieldUserLogin, inverted("guest")},
                               {FieldUserName, "Visitor"}})),
              replyBytes(7, 0, {}));
    // The empty previous login counted as absent, so the change went through. The log holds this
    // one entry only, as the refused attempts write none.
    EXPECT_EQ(stored("guest")->name, "Visitor");
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tModify\tguest"});
}

TEST_F(AccountAdminTest, DeleteDisconnectsEveryClientOfTheLoginAndTrashesTheFolder) {
    addAccount("carol", "Carol", "pw", bits({ReadChat}));
    // A file besides UserData shows that the deletion moves the whole folder with its contents,
    // not just the account's record.
    fs::create_directory(users() + "carol/files");
    writeFile(users() + "carol/files/note.txt", "kept");
    TestClient op = admin();
    TestClient watcher = logIn("guest", "", "watcher");
    uint16_t listedId = 0;
    TestClient listed = logIn("carol", "pw", "c", 151, &listedId);
    TestClient unlisted = logIn("carol", "pw", "", 151); // no nickname: not in the user list

    // The last login field wins, whichever of the two ids it has.
    EXPECT_EQ(
        ask(op, request(TranDeleteAccount, 8,
                        {{FieldData, inverted("guest")}, {FieldUserLogin, inverted("carol")}})),
        replyBytes(8, 0, {}));
    // Both sessions are cut, but only the listed one is announced as leaving, since the other
    // users never saw the second.
    EXPECT_TRUE(listed.waitClosed());
    EXPECT_TRUE(unlisted.waitClosed());
    auto left = watcher.waitFor(TranUserLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->integer(FieldUserId), listedId);
    // The deletion named guest in its first login field, so the answer shows that this account's
    // client was left connected.
    EXPECT_EQ(ask(watcher, request(TranKeepAlive, 2, {})), replyBytes(2, 0, {}));

    EXPECT_FALSE(fs::exists(users() + "carol"));
    EXPECT_TRUE(stored("guest"));
    // A trashed folder lies under "files", with a record of the same name under "info", as the
    // desktop trash layout has it.
    EXPECT_EQ(fileContents(trashFolder() + "/files/carol/files/note.txt"), "kept");
    EXPECT_TRUE(fs::exists(trashFolder() + "/files/carol/UserData"));
    EXPECT_TRUE(fs::exists(trashFolder() + "/info/carol.trashinfo"));
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tDelete\tcarol"});

    // Deleting the account again finds nothing and is answered like an unknown login.
    EXPECT_EQ(ask(op, request(TranDeleteAccount, 9, {{FieldData, inverted("carol")}})),
              errorReply(9, MessageTable::utf8(129)));
}

TEST_F(AccountAdminTest, BatchAppliesItsEntriesInOrderUntilOneFails) {
    addAccount("carol", "Carol", "", bits({}));
    addAccount("dave", "Dave", "", bits({}));
    TestClient op = admin();
    // Fields other than FieldData are not entries: this one would delete the administrator.
    const F stray = {FieldUserLogin, inverted("admin")};
    // The form of an entry decides what it does. Previous and current login with further fields
    // change guest, a login without a previous one creates erin, a lone login deletes carol, and
    // an empty entry is passed over without failing the batch.
    EXPECT_EQ(ask(op, request(TranUpdateAccounts, 11,
                              {stray,
                               entry({{FieldData, inverted("guest")},
                                      {FieldUserLogin, inverted("guest")},
                                      {FieldUserName, "Visitor"},
                                      {FieldUserPassword, std::string(1, '\0')},
                                      {FieldUserAccess, kGuestAccess}}),
                               entry({{FieldUserLogin, inverted("erin")},
                                      {FieldUserName, "Erin"},
                                      {FieldUserPassword, inverted("pw")},
                                      {FieldUserAccess, bits({ReadChat})}}),
                               entry({{FieldData, inverted("carol")}}), entry({})})),
              replyBytes(11, 0, {}));
    EXPECT_EQ(stored("guest")->name, "Visitor");
    ASSERT_TRUE(stored("erin"));
    EXPECT_EQ(stored("erin")->password, "pw");
    EXPECT_EQ(storedAccess("erin"), bits({ReadChat}));
    EXPECT_FALSE(stored("carol"));
    EXPECT_TRUE(stored("admin"));

    // The third entry renames an account: the first two stay done, the fourth is not tried.
    EXPECT_EQ(ask(op, request(TranUpdateAccounts, 12,
                              {entry({{FieldUserLogin, inverted("frank")}, {FieldUserName, "F"}}),
                               entry({{FieldUserLogin, inverted("dave")}}),
                               entry({{FieldData, inverted("erin")},
                                      {FieldUserLogin, inverted("erika")},
                                      {FieldUserName, "Erika"}}),
                               entry({{FieldData, inverted("guest")}})})),
              errorReply(12, "Task Error"));
    EXPECT_TRUE(stored("frank"));
    EXPECT_FALSE(stored("dave"));
    EXPECT_TRUE(stored("erin"));
    EXPECT_FALSE(fs::exists(users() + "erika"));
    EXPECT_TRUE(stored("guest"));

    // One entry for each step that was carried out, in order and across both batches; the failed
    // rename and the entry after it leave none.
    EXPECT_EQ(accountLog(), (std::vector<std::string>{
                                "127.0.0.1\tadmin\top\tModify\tguest",
                                "127.0.0.1\tadmin\top\tCreate\terin",
                                "127.0.0.1\tadmin\top\tDelete\tcarol",
                                "127.0.0.1\tadmin\top\tCreate\tfrank",
                                "127.0.0.1\tadmin\top\tDelete\tdave",
                            }));
}

TEST_F(AccountAdminTest, RefusedLoginsNeverTouchTheDisk) {
    // Accounts sit wherever a refused login would lead if it were used as a path.
    auto decoy = [](const std::string& folder) {
        // Each decoy is a well-formed account, so a request that followed the login as a path
        // would find something to read, change or trash, and the snapshots or the reply would show
        // it.
        fs::create_directories(folder);
        Account a;
        a.name = "Decoy";
        writeFile(folder + "/UserData", encodeUserData(a));
    };
    decoy(f.dir().path()); // Users/..
    decoy(users());        // Users/. and Users/
    decoy(users() + "a");  // "a\0b" cut at the NUL
    decoy(users() + "a/b");
    TestClient op = admin();
    // Taken after the decoys are in place. The trash has a snapshot of its own because a wrongly
    // accepted deletion would move a folder there.
    const auto before = folderSnapshot(f.dir().path());
    const auto trashBefore = folderSnapshot(trashFolder());
    const std::string taskError = "Task Error";
    const std::string notFound = MessageTable::utf8(129);

    // A login beginning with "." would make an account the list never shows.
    const std::string refused[] = {"",   ".",      "..", "a/b", "/", "a\\b", std::string("a\0b", 3),
                                   ".x", ".hidden"};
    uint32_t task = 50;
    for (const std::string& login : refused) {
        SCOPED_TRACE(testing::PrintToString(login));
        const std::vector<F> account = {{FieldUserLogin, inverted(login)},
                                        {FieldUserName, "Intruder"},
                                        {FieldUserPassword, inverted("pw")},
                                        {FieldUserAccess, kAdminAccess}};
        // The kind of refusal depends on the transaction: change, delete and read answer as if the
        // account did not exist, while creation and batches give the general error. The read
        // request takes the login as it is, the others inverted.
        struct Case {
            uint16_t transaction;
            std::vector<F> fields;
            std::string text;
        } cases[] = {
            {TranNewAccount, account, taskError},
            {TranSetAccount, account, notFound},
            {TranDeleteAccount, {{FieldData, inverted(login)}}, notFound},
            {TranGetAccount, {{FieldUserLogin, login}}, notFound},
            {TranUpdateAccounts, {entry(account)}, taskError},
            {TranUpdateAccounts, {entry({{FieldData, inverted(login)}})}, taskError},
        };
        for (const Case& c : cases) {
            ++task;
            EXPECT_EQ(ask(op, request(c.transaction, task, c.fields)), errorReply(task, c.text))
                << c.transaction;
        }
        EXPECT_EQ(folderSnapshot(f.dir().path()), before);
        EXPECT_EQ(folderSnapshot(trashFolder()), trashBefore);
    }
    EXPECT_TRUE(accountLog().empty());
}

// Two rules are checked: a caller can give only bits it holds, and it can change or delete only
// accounts whose bits it holds as well. The callers have the privilege for their transaction, so
// these refusals come from the bits alone.
TEST_F(AccountAdminTest, NobodyGrantsOrManagesPrivilegesItDoesNotHold) {
    addAccount("creator", "C", "", bits({CreateAccount, ReadChat}));
    addAccount("modifier", "M", "", bits({ModifyAccount}));
    addAccount("deleter", "D", "", bits({DeleteAccount}));
    addAccount("all4", "A", "", bits({CreateAccount, DeleteAccount, ReadAccount, ModifyAccount}));
    addAccount("plain", "P", "", bits({ModifyAccount}));
    const std::string everything(8, '\xFF');
    auto account = [](const char* login, const std::string& access) {
        return std::vector<F>{{FieldUserLogin, inverted(login)},
                              {FieldUserName, "Taken over"},
                              {FieldUserPassword, inverted("mine")},
                              {FieldUserAccess, access}};
    };
    struct Case {
        const char* what;
        const char* caller;
        uint16_t transaction;
        std::vector<F> fields;
    } refused[] = {
        {"create with every bit", "creator", TranNewAccount, account("evil", everything)},
        {"create with one bit more", "creator", TranNewAccount,
         account("evil", bits({CreateAccount, ReadChat, SendChat}))},
        {"rewrite the administrator", "modifier", TranSetAccount,
         account("admin", bits({ModifyAccount}))},
        {"raise itself", "modifier", TranSetAccount,
         account("modifier", bits({ModifyAccount, DisconnectUser}))},
        {"delete the administrator",
         "deleter",
         TranDeleteAccount,
         {{FieldData, inverted("admin")}}},
        {"batch change of the administrator",
         "all4",
         TranUpdateAccounts,
         {entry(account("admin", bits({})))}},
        {"batch delete of the administrator",
         "all4",
         TranUpdateAccounts,
         {entry({{FieldData, inverted("admin")}})}},
        {"batch create with more",
         "all4",
         TranUpdateAccounts,
         {entry(account("evil", bits({CreateAccount, Broadcast})))}},
    };
    uint32_t task = 70;
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        TestClient client = logIn(c.caller, "", "x");
        const auto before = folderSnapshot(f.dir().path());
        ++task;
        EXPECT_EQ(ask(client, request(c.transaction, task, c.fields)),
                  errorReply(task, "Task Error"));
        EXPECT_EQ(folderSnapshot(f.dir().path()), before);
        EXPECT_TRUE(accountLog().empty());
    }
    EXPECT_EQ(storedAccess("admin"), kAdminAccess);

    // Within its own privileges each may still do its work.
    TestClient creator = logIn("creator", "", "x");
    // ReadChat is one of the creator's own bits, so it may be handed on.
    EXPECT_EQ(ask(creator, request(TranNewAccount, 90, account("fresh", bits({ReadChat})))),
              replyBytes(90, 0, {}));
    TestClient modifier = logIn("modifier", "", "x");
    // "plain" holds ModifyAccount and nothing else, which the modifier holds too, so its account
    // may be changed.
    EXPECT_EQ(ask(modifier, request(TranSetAccount, 91, account("plain", bits({})))),
              replyBytes(91, 0, {}));
    EXPECT_EQ(storedAccess("plain"), bits({}));
    TestClient op = admin();
    // The caller's own full set is the upper limit, and giving exactly that set is allowed.
    EXPECT_EQ(ask(op, request(TranSetAccount, 92, account("all4", kAdminAccess))),
              replyBytes(92, 0, {}));
    EXPECT_EQ(storedAccess("all4"), kAdminAccess);
}

TEST_F(AccountAdminTest, WritesThatFailAreReportedAndChangeNothing) {
    addAccount("carol", "Carol", "pw", bits({ReadChat, SendChat}));
    TestClient op = admin();
    uint16_t carolId = 0;
    TestClient carol = logIn("carol", "pw", "c", 151, &carolId);
    const std::string before = fileContents(users() + "carol/UserData");
    // An account folder that cannot be written to: permissions stop every user but root, for
    // whom the same refusal is made at the writer.
    const std::string folder = users() + "carol";
    const std::string accounts = users();
    // Without the write permission neither a file in carol's folder nor a new account folder can
    // be made. Both ASSERTs stand before the refusal is installed, so a failure here cannot leave
    // it in force for other tests.
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    ASSERT_EQ(::chmod(accounts.c_str(), 0500), 0);
    // rfind with position 0 tests for a prefix, so only writes below Users/ are refused. The
    // function refers to the local string accounts, so it must be removed before this test ends.
    setAtomicWriteRefusalForTesting(
        [&](const std::string& path) { return path.rfind(accounts, 0) == 0; });

    EXPECT_EQ(ask(op, request(TranSetAccount, 5,
                              {{FieldUserLogin, inverted("carol")},
                               {FieldUserName, "Carol"},
                               {FieldUserAccess, bits({ReadChat, SendChat, DisconnectUser})}})),
              errorReply(5, "Task Error"));
    EXPECT_EQ(ask(op, request(TranNewAccount, 6,
                              {{FieldUserLogin, inverted("dave")}, {FieldUserName, "D"}})),
              errorReply(6, "Task Error"));
    // The same failure inside a batch, where it is reported as the error of the whole request.
    EXPECT_EQ(
        ask(op, request(TranUpdateAccounts, 7,
                        {entry({{FieldUserLogin, inverted("carol")}, {FieldUserName, "X"}})})),
        errorReply(7, "Task Error"));

    // Reached whatever the requests answered, because the checks since the refusal was set are
    // EXPECTs, which do not leave the test.
    setAtomicWriteRefusalForTesting(nullptr);
    ::chmod(accounts.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(fileContents(users() + "carol/UserData"), before);
    EXPECT_FALSE(fs::exists(users() + "dave"));
    EXPECT_TRUE(accountLog().empty());
    // The client sees only a general error; the name of the file that could not be written goes to
    // the error log.
    EXPECT_NE(f.log("error.log").find("carol/UserData"), std::string::npos);
    // The live session keeps its rights: no new access message, no administrator flag.
    EXPECT_TRUE(carol.quietFor(200));
    // The refused change asked for DisconnectUser, which would have brought the Admin flag too.
    // Finding neither shows that the session is not updated ahead of the file.
    f.onServer([&](HLServer& s) {
        const OnlineUser& user = s.findUser(carolId)->user();
        EXPECT_FALSE(user.has(DisconnectUser));
        EXPECT_EQ(user.flags & Admin, 0);
    });
}

class AccountAdminWithoutTrashTest : public AccountAdminTest {
protected:
    // Set in the constructor body because a member of the base class cannot stand in this class's
    // initializer list. SetUp runs later and then asks for a trash that cannot exist.
    AccountAdminWithoutTrashTest() { mTrashAvailable = false; }
};

// A deletion that cannot reach the trash must not fall back to removing the folder, nor disconnect
// the account's users.
TEST_F(AccountAdminWithoutTrashTest, DeleteFailsAndKeepsTheAccountAndItsUsers) {
    addAccount("carol", "Carol", "pw", bits({ReadChat}));
    TestClient op = admin();
    TestClient carol = logIn("carol", "pw", "c");
    const auto before = folderSnapshot(users());

    EXPECT_EQ(ask(op, request(TranDeleteAccount, 3, {{FieldData, inverted("carol")}})),
              errorReply(3, "Task Error"));
    // The batch stops at carol: dave is already created and stays, erin is never tried.
    EXPECT_EQ(ask(op, request(TranUpdateAccounts, 4,
                              {entry({{FieldUserLogin, inverted("dave")}, {FieldUserName, "D"}}),
                               entry({{FieldData, inverted("carol")}}),
                               entry({{FieldUserLogin, inverted("erin")}, {FieldUserName, "E"}})})),
              errorReply(4, "Task Error"));
    // An answer on carol's old connection proves that neither failed deletion cut her session.
    EXPECT_EQ(ask(carol, request(TranKeepAlive, 5, {})), replyBytes(5, 0, {}));
    EXPECT_TRUE(stored("dave"));
    EXPECT_FALSE(stored("erin"));
    // dave's folder is the one expected change. With it removed, the rest of Users/ must match the
    // snapshot exactly.
    fs::remove_all(users() + "dave");
    EXPECT_EQ(folderSnapshot(users()), before);
    EXPECT_EQ(accountLog(), std::vector<std::string>{"127.0.0.1\tadmin\top\tCreate\tdave"});
}

} // namespace
