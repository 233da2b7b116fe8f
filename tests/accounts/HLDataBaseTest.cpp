/*
 * Checks the account record format, the account folders on disk and the table of banned addresses.
 * Small helpers build byte strings and accounts, and the format tests compare encodeUserData() and
 * decodeUserData() with bytes at fixed offsets. The disk tests share a fixture that gives the
 * store a temporary root; they place files there directly or through the store, and then look at
 * the files themselves as well as at the results. Many of them take a snapshot of the folder
 * first, to show that a refused or failed call changed nothing. The ban tests pass the time in as
 * a number and so never wait.
 */
#include "accounts/HLDataBase.h"
#include "accounts/UserData.h"
#include "support/TempDir.h"
#include "support/TrashSandbox.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds a string that may contain zero bytes, which a plain literal would end at. Values up to
// 255 are accepted, such as 255 - 'a' for an inverted letter.
std::string bytesOf(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// Fewer than 8 bytes are enough, since the missing ones count as zero: accessOf({0x01}) sets bit 7
// and nothing else.
AccessBits accessOf(std::initializer_list<int> bytes) {
    std::string s = bytesOf(bytes);
    return AccessBits::fromBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string accessBytes(const AccessBits& bits) {
    return std::string(reinterpret_cast<const char*>(bits.bytes()), AccessBits::kSize);
}

// Returns the bits in ascending order, so expected lists have to be written in that order too.
std::vector<unsigned> setBits(const AccessBits& bits) {
    std::vector<unsigned> out;
    for (unsigned b = 0; b < 64; ++b)
        if (bits.has(b))
            out.push_back(b);
    return out;
}

// Both ends are included: range(14, 17) gives 14, 15, 16 and 17.
std::vector<unsigned> range(unsigned from, unsigned to) {
    std::vector<unsigned> out;
    for (unsigned b = from; b <= to; ++b)
        out.push_back(b);
    return out;
}

// Leaves filesFolder alone, because the store fills it in when it loads an account.
Account accountOf(std::string login, std::string name, std::string password, AccessBits access = {},
                  uint32_t spare = 0) {
    Account a;
    a.login = std::move(login);
    a.name = std::move(name);
    a.password = std::move(password);
    a.access = access;
    a.spare = spare;
    return a;
}

// Uses lstat, so a link would be judged by itself and not by its target. The mask removes the file
// type and keeps the permission bits; a missing path fails the check and gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------
// AccessBits and the UserData format

TEST(AccessBits, BitZeroIsTheTopBitOfTheFirstByte) {
    AccessBits bits;
    bits.set(0);
    bits.set(9);
    bits.set(63);
    // Bit b lies in byte b / 8 under the mask 0x80 >> (b % 8). So bit 9 is 0x40 in the second
    // byte, and bit 63 is 0x01 in the last.
    EXPECT_EQ(accessBytes(bits), bytesOf({0x80, 0x40, 0, 0, 0, 0, 0, 0x01}));
    // ReadChat is bit 9, one of those set above, which ties the named privileges to this
    // numbering.
    EXPECT_TRUE(bits.has(ReadChat));
    bits.set(0, false);
    bits.set(64); // out of range: ignored
    EXPECT_EQ(accessBytes(bits), bytesOf({0x00, 0x40, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_FALSE(bits.has(64));
}

TEST(AccessBits, ShortInputIsPaddedWithZero) {
    AccessBits bits = accessOf({0xFF, 0x01});
    EXPECT_EQ(accessBytes(bits), bytesOf({0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
    // Equality compares the padded form, so two bytes and the same two bytes followed by zeros are
    // the same set.
    EXPECT_EQ(bits, accessOf({0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(bits == AccessBits());
}

TEST(UserData, ThreeLetterRecordByteForByte) {
    Account a = accountOf("bob", "Bob", "abc", accessOf({0x60, 0x60, 0x0C, 0x20, 0, 0, 0, 0x01}),
                          0x01020304);
    // A record has 734 bytes: access at 4, spare at 424 with the high byte first, name at 528,
    // login at 664 and password at 700. Each text has a two-byte length in front, and whatever is
    // not written stays zero.
    std::string expected(734, '\0');
    expected.replace(4, 8, bytesOf({0x60, 0x60, 0x0C, 0x20, 0, 0, 0, 0x01}));
    expected.replace(424, 4, bytesOf({1, 2, 3, 4}));
    expected.replace(528, 5, bytesOf({0, 3, 'B', 'o', 'b'}));
    expected.replace(664, 5, bytesOf({0, 3, 'b', 'o', 'b'}));
    // The password is stored inverted, each byte as 255 minus its value: "a" is 97 and becomes
    // 158. The length in front is not inverted.
    expected.replace(700, 5, bytesOf({0, 3, 255 - 'a', 255 - 'b', 255 - 'c'}));
    EXPECT_EQ(encodeUserData(a), expected);

    // Login and filesFolder are filled beforehand to show that decoding leaves both as they were.
    Account back;
    back.login = "kept";
    back.filesFolder = "kept/";
    decodeUserData(expected, back);
    EXPECT_EQ(back.name, "Bob");
    EXPECT_EQ(back.password, "abc");
    EXPECT_EQ(back.access, a.access);
    EXPECT_EQ(back.spare, 0x01020304u);
    EXPECT_EQ(back.login, "kept"); // the login comes from the folder, never from the file
    EXPECT_EQ(back.filesFolder, "kept/");
}

// A text field has room for a two-byte length, 31 bytes of text and one zero byte. The name thus
// fills 530 to 560 and byte 561 must stay zero.
TEST(UserData, LongTextsAreCutTo31Bytes) {
    std::string forty(40, 'x');
    std::string encoded = encodeUserData(accountOf(forty, forty, forty));
    ASSERT_EQ(encoded.size(), 734u);
    EXPECT_EQ(encoded.substr(528, 2), bytesOf({0, 31}));
    EXPECT_EQ(encoded.substr(530, 31), std::string(31, 'x'));
    EXPECT_EQ(encoded[561], '\0');
    EXPECT_EQ(encoded.substr(664, 2), bytesOf({0, 31}));
    EXPECT_EQ(encoded[666 + 31], '\0');
    EXPECT_EQ(encoded.substr(700, 2), bytesOf({0, 31}));
    // The cut is made on the password before or after inverting with the same result: 31 inverted
    // bytes, and a last byte that stays plain zero.
    EXPECT_EQ(encoded.substr(702, 31), std::string(31, static_cast<char>(255 - 'x')));
    EXPECT_EQ(encoded[733], '\0');
}

TEST(UserData, LengthAbove31InAFileReadsAs31) {
    std::string file(734, '\0');
    std::string name;
    // Each character is different, so a text read from a shifted position would not pass.
    for (int i = 0; i < 40; ++i)
        name += static_cast<char>('A' + i);
    // The length claims 40 and 40 characters do follow, but reading must stop at 31 so that it
    // does not run beyond the field.
    file.replace(528, 2, bytesOf({0, 40}));
    file.replace(530, 40, name);
    file.replace(700, 2, bytesOf({0xFF, 0xFF})); // zero bytes follow; inverted they read as 0xFF
    Account a;
    decodeUserData(file, a);
    EXPECT_EQ(a.name, name.substr(0, 31));
    EXPECT_EQ(a.password, std::string(31, static_cast<char>(0xFF)));
}

TEST(UserData, ShortFileReadsAsZeroPadded) {
    // The full record from which each case takes the first bytes; its access has one byte set, at
    // offset 4, and its spare value is 7.
    std::string full = encodeUserData(accountOf("bob", "Bobby", "pw", accessOf({0xAB}), 7));
    // The length field is believed even if the text behind it is cut. With 532 bytes the name
    // still has length 5, of which "Bo" is present and the rest is zero. A missing password byte
    // reads as zero and inverts to 0xFF.
    struct Case {
        size_t length;
        std::string name;
        std::string password;
        uint32_t spare;
    } cases[] = {
        {0, "", "", 0},
        {8, "", "", 0},                             // access cut after 4 bytes
        {532, std::string("Bo\0\0\0", 5), "", 7},   // name cut after 2 of 5 bytes
        {703, "Bobby", std::string("p\xFF", 2), 7}, // password cut after its first byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Account a;
        decodeUserData(std::string_view(full).substr(0, c.length), a);
        EXPECT_EQ(a.name, c.name);
        EXPECT_EQ(a.password, c.password);
        EXPECT_EQ(a.spare, c.spare);
        // The one access byte that is set lies at offset 4, so it is read as soon as the file has
        // 5 bytes.
        EXPECT_EQ(accessBytes(a.access),
                  c.length >= 5 ? bytesOf({0xAB, 0, 0, 0, 0, 0, 0, 0}) : std::string(8, '\0'));
    }
}

// ---------------------------------------------------------------------------------------------
// The store on disk

class HLDataBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Anything written relative to the working folder (such as a log) stays in the sandbox.
        mOldDir = fs::current_path();
        fs::current_path(mRoot);
        // The Users folder is named here but not created. Tests for initialise() depend on its
        // absence; others create it themselves or through putUserData().
        mSettings.accountDirPath = mRoot + "/Users/";
        mSettings.filesPath = mRoot + "/shared";
        mSettings.adminPassword = "hunter2";
        mSettings.filePermissions = 0666;
    }
    void TearDown() override { fs::current_path(mOldDir); }

    std::string users() const { return mRoot + "/Users/"; }
    std::string userData(const std::string& login) const { return users() + login + "/UserData"; }

    // Puts raw UserData bytes into an account folder, bypassing the store.
    void putUserData(const std::string& folder, const std::string& bytes) {
        // Creates the parents as well, so the first account put here also brings the Users folder
        // into being.
        fs::create_directories(folder);
        std::ofstream(folder + "/UserData", std::ios::binary) << bytes;
    }
    void putAccount(const Account& a) { putUserData(users() + a.login, encodeUserData(a)); }

    static std::string readFile(const std::string& path) { return fileContents(path); }

    // The order of these members matters: the root is taken from the temporary folder, and the
    // store is built on the settings.
    TempDir mTemp;
    std::string mRoot = mTemp.path();
    fs::path mOldDir;
    AccountStoreSettings mSettings;
    // Works with mSettings itself and not with a copy, so a test can change a setting after
    // construction and the next call follows it.
    HLDataBase mStore{mSettings};
};

TEST_F(HLDataBaseTest, RemovesWhatInterruptedWritesLeft) {
    putAccount(accountOf("bob", "Bob", ""));
    mSettings.newsPath = mRoot + "/board.txt";
    writeFile(mSettings.newsPath, "board");
    // The names end in ".tmp-" and six letters or digits behind the name of a file the store
    // writes, here an account's UserData and the news file.
    const std::vector<std::string> stale = {users() + "bob/UserData.tmp-Ab12Cd",
                                            mRoot + "/board.txt.tmp-zzzzzz"};
    // Only the writer's own temporaries go: other names, and anything but a plain file, stay.
    const std::vector<std::string> kept = {
        users() + "bob/UserData.tmp-short", users() + "bob/notes.tmp-Ab12Cd",
        users() + "bob/UserData.tmp-Ab12Cd.bak", mRoot + "/board.txt.tmp-a.b-cd"};
    for (const auto& path : stale)
        writeFile(path, "partial");
    for (const auto& path : kept)
        writeFile(path, "keep");
    // The name fits the pattern, six characters included, but a folder is not something an
    // interrupted write leaves.
    fs::create_directory(users() + "bob/UserData.tmp-Folder");
    mStore.removeInterruptedWrites();
    for (const auto& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept)
        EXPECT_EQ(readFile(path), "keep") << path;
    EXPECT_TRUE(fs::is_directory(users() + "bob/UserData.tmp-Folder"));
    EXPECT_EQ(readFile(mSettings.newsPath), "board");
}

// With no Users folder yet, initialise() creates it and writes two accounts: the administrator
// with the configured password and the guest with an empty one.
TEST_F(HLDataBaseTest, InitialiseWritesTheDefaultAccountsIntoANewFolder) {
    mStore.initialise();
    EXPECT_EQ(modeOf(users()), 0700u);

    Account admin;
    admin.login = "admin";
    admin.password = "hunter2";
    ASSERT_TRUE(mStore.loadAccount(admin, true));
    EXPECT_EQ(admin.name, "Administrator");
    EXPECT_EQ(accessBytes(admin.access), bytesOf({0xFF, 0xF3, 0xCF, 0xEF, 0xFF, 0x80, 0, 0}));
    // The same privileges as the bytes above, spelled as bit numbers. The second byte, 0xF3, sets
    // 8 to 11 and 14 to 15, so 12 and 13 are missing from the ranges.
    std::vector<unsigned> adminBits = range(0, 11);
    for (auto r : {range(14, 17), range(20, 26), range(28, 40)})
        adminBits.insert(adminBits.end(), r.begin(), r.end());
    EXPECT_EQ(setBits(admin.access), adminBits);

    // No login is set because a new Account already names the guest.
    Account guest;
    guest.password = "";
    ASSERT_TRUE(mStore.loadAccount(guest, true));
    EXPECT_EQ(guest.name, "Guest");
    EXPECT_EQ(accessBytes(guest.access), bytesOf({0x60, 0x60, 0x0C, 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(setBits(guest.access),
              (std::vector<unsigned>{UploadFile, DownloadFile, ReadChat, SendChat, ReadNews,
                                     PostNews, AnyName}));

    // The password setting is used only at this moment.
    mSettings.adminPassword = "changed";
    // The folder exists this time, so the accounts are left alone and the old password still opens
    // the administrator's.
    mStore.initialise();
    Account again;
    again.login = "admin";
    again.password = "hunter2";
    EXPECT_TRUE(mStore.loadAccount(again, true));
}

// An existing folder counts as set up even when it is empty. Otherwise accounts an operator had
// removed would return with the next start.
TEST_F(HLDataBaseTest, InitialiseOnAnExistingEmptyFolderCreatesNoAccounts) {
    fs::create_directory(users());
    mStore.initialise();
    EXPECT_TRUE(mStore.listAccounts().empty());
    Account guest;
    EXPECT_FALSE(mStore.loadAccount(guest, false));
}

TEST_F(HLDataBaseTest, InitialiseThatCannotCreateTheFolderGoesOnWithoutAccounts) {
    // The parent folder is missing too, and initialise() creates the last folder of the path at
    // most.
    mSettings.accountDirPath = mRoot + "/missing/Users/";
    mStore.initialise();
    EXPECT_FALSE(fs::exists(mRoot + "/missing"));
    EXPECT_TRUE(mStore.listAccounts().empty());
}

TEST_F(HLDataBaseTest, LoadComparesThePasswordByteForByte) {
    putAccount(accountOf("bob", "Bob", "Secret", accessOf({0x12, 0x34}), 99));
    // The password is both input and output: it carries what the user typed into the call and,
    // after a successful load, holds what the file says.
    struct Case {
        std::string given;
        bool compare;
        bool loads;
    } cases[] = {{"Secret", true, true},
                 {"secret", true, false},
                 {"Secret ", true, false},
                 {"", true, false},
                 {"anything", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Account a;
        a.login = "bob";
        a.password = c.given;
        ASSERT_EQ(mStore.loadAccount(a, c.compare), c.loads);
        if (c.loads) {
            EXPECT_EQ(a.name, "Bob");
            EXPECT_EQ(a.password, "Secret");
            EXPECT_EQ(accessBytes(a.access), bytesOf({0x12, 0x34, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(a.spare, 99u);
        } else {
            // A failed comparison must not fill in any part of the account, or the caller would
            // hold details of an account that was not opened.
            EXPECT_EQ(a.name, "");
            EXPECT_EQ(a.password, c.given);
        }
    }
}

// Relies on the file system telling upper and lower case apart; the store uses the login as the
// folder name without changing it.
TEST_F(HLDataBaseTest, LoginsFindTheirFolderInTheirExactCase) {
    putAccount(accountOf("Bob", "Bob", ""));
    Account exact;
    exact.login = "Bob";
    EXPECT_TRUE(mStore.loadAccount(exact, false));
    Account other;
    other.login = "bob";
    EXPECT_FALSE(mStore.loadAccount(other, false));
}

TEST_F(HLDataBaseTest, RefusedLoginsNeverReachTheFileSystem) {
    // Accounts sit exactly where each refused login would lead if it were used as a path, so a
    // refusal cannot pass for a missing file.
    Account decoy = accountOf("x", "Decoy", "");
    putUserData(mRoot, encodeUserData(decoy));            // Users/..
    putUserData(users(), encodeUserData(decoy));          // Users/., Users//, Users/
    putUserData(users() + "a", encodeUserData(decoy));    // "a\0b" cut at the NUL
    putUserData(users() + "a/b", encodeUserData(decoy));  // a/b
    putUserData(users() + "a\\b", encodeUserData(decoy)); // a\b is a plain name on Linux
    // Taken after the decoys are in place. Comparing with it after each login shows that neither
    // creating nor saving touched a file.
    const auto before = folderSnapshot(mRoot);

    const std::string refused[] = {"", ".", "..", "a/b", "a\\b", "/", std::string("a\0b", 3)};
    for (const std::string& login : refused) {
        SCOPED_TRACE(testing::PrintToString(login));
        EXPECT_FALSE(HLDataBase::isValidLogin(login));
        // The name differs from the decoy's, so a load that reached one of the files would show up
        // as "Decoy".
        Account a = accountOf(login, "Intruder", "pw", accessOf({0xFF, 0xFF}));
        EXPECT_FALSE(mStore.loadAccount(a, false));
        EXPECT_EQ(a.name, "Intruder");
        EXPECT_EQ(mStore.createAccount(a), StoreResult::Refused);
        // Saving reports a refused login as a missing account, while creating has a result of its
        // own for it.
        EXPECT_EQ(mStore.saveAccount(a, true), StoreResult::Missing);
        EXPECT_EQ(folderSnapshot(mRoot), before);
    }
    for (const char* login : {"a", "a.b", "...", ".x", "Bob Smith"})
        EXPECT_TRUE(HLDataBase::isValidLogin(login)) << login;
    // The account list skips names beginning with ".", so no new account may have one.
    for (const char* login : {".x", "...", ".hidden"}) {
        // The rule for new logins is stricter than the one for existing ones: ".x" may still be
        // loaded but not created.
        EXPECT_FALSE(HLDataBase::isValidNewLogin(login)) << login;
        EXPECT_EQ(mStore.createAccount(accountOf(login, "Hidden", "")), StoreResult::Refused);
    }
    EXPECT_EQ(folderSnapshot(mRoot), before);
    EXPECT_TRUE(HLDataBase::isValidNewLogin("a.b"));
}

TEST_F(HLDataBaseTest, DeleteMovesTheWholeFolderToTheTrash) {
    // The trash location is fixed once per process, so this test can run only if no earlier one
    // has settled it elsewhere.
    if (!pointTrash(true))
        GTEST_SKIP() << "the trash was fixed elsewhere in this process; run under ctest";
    const std::string trash = trashFolder();
    putAccount(accountOf("bob", "Bob", "pw"));
    // Adds a file of the user's own, because the account's whole folder has to move and not just
    // its UserData.
    fs::create_directory(users() + "bob/files");
    std::ofstream(users() + "bob/files/note.txt") << "kept";
    putAccount(accountOf("carol", "Carol", ""));

    EXPECT_TRUE(mStore.deleteAccount("bob"));
    EXPECT_FALSE(fs::exists(users() + "bob"));
    EXPECT_EQ(readFile(trash + "/files/bob/UserData"),
              encodeUserData(accountOf("bob", "Bob", "pw")));
    EXPECT_EQ(readFile(trash + "/files/bob/files/note.txt"), "kept");
    // The info file is what lets a file manager put the folder back.
    EXPECT_NE(readFile(trash + "/info/bob.trashinfo").find("Path=" + users() + "bob"),
              std::string::npos);

    EXPECT_FALSE(mStore.deleteAccount("bob")); // nothing left to delete
    Account carol;
    carol.login = "carol";
    EXPECT_TRUE(mStore.loadAccount(carol, false));

    // Refused logins never get as far as the trash, whatever they would name.
    const auto before = folderSnapshot(mRoot);
    const auto trashBefore = folderSnapshot(trash);
    // Several of these would lead to a real folder if used as a path: "carol/" names Carol's, "."
    // the folder of all accounts, and "carol\0x" Carol's again once cut at the zero byte.
    for (const std::string& login :
         {std::string(""), std::string("."), std::string(".."), std::string("carol/"),
          std::string("/"), std::string("carol\0x", 7)}) {
        SCOPED_TRACE(testing::PrintToString(login));
        EXPECT_FALSE(mStore.deleteAccount(login));
    }
    EXPECT_EQ(folderSnapshot(mRoot), before);
    EXPECT_EQ(folderSnapshot(trash), trashBefore);
}

TEST_F(HLDataBaseTest, PathsBeyondThePlatformLimitFailLikeAMissingFile) {
    putAccount(accountOf("bob", "Bob", ""));
    // The login is acceptable as text, so it is not refused; creating fails because Linux file
    // systems limit one name to 255 bytes.
    Account longLogin = accountOf(std::string(300, 'x'), "X", "");
    EXPECT_EQ(mStore.createAccount(longLogin), StoreResult::Failed);
    EXPECT_FALSE(mStore.loadAccount(longLogin, false));

    // The same accounts folder spelled through enough "x/.." to pass the limit.
    std::string detour = mRoot + "/";
    while (detour.size() < PATH_MAX)
        detour += "x/../";
    // The folder "x" must exist for "x/.." to resolve. This way the path is valid in meaning and
    // fails for its length alone.
    fs::create_directory(mRoot + "/x");
    mSettings.accountDirPath = detour + "Users/";
    const auto before = folderSnapshot(mRoot);
    Account bob;
    bob.login = "bob";
    EXPECT_FALSE(mStore.loadAccount(bob, false));
    // A path that is too long as a whole gives Refused here, unlike the overlong single name
    // above, which gives Failed.
    EXPECT_EQ(mStore.createAccount(accountOf("carol", "Carol", "")), StoreResult::Refused);
    EXPECT_EQ(mStore.saveAccount(accountOf("bob", "Changed", ""), false), StoreResult::Missing);
    EXPECT_TRUE(mStore.listAccounts().empty());
    EXPECT_EQ(folderSnapshot(mRoot), before);
}

// Goes through three settings in turn: a files folder in the account, a plain file of that name,
// and a shared path that already ends in a slash.
TEST_F(HLDataBaseTest, FilesFolderInsideTheAccountIsItsFileRoot) {
    putAccount(accountOf("bob", "Bob", ""));
    fs::create_directory(users() + "bob/files");
    Account a;
    a.login = "bob";
    ASSERT_TRUE(mStore.loadAccount(a, false));
    EXPECT_EQ(a.filesFolder, users() + "bob/files/");

    fs::remove(users() + "bob/files");
    std::ofstream(users() + "bob/files") << "not a folder";
    ASSERT_TRUE(mStore.loadAccount(a, false));
    // The setting has no slash at its end, and loading adds one. Callers can append a name
    // directly.
    EXPECT_EQ(a.filesFolder, mRoot + "/shared/");

    mSettings.filesPath = "files/";
    ASSERT_TRUE(mStore.loadAccount(a, false));
    // A relative path stays relative, and the slash it already has is not doubled.
    EXPECT_EQ(a.filesFolder, "files/");
}

TEST_F(HLDataBaseTest, SaveKeepsSpareAndPasswordUnlessAsked) {
    std::string original = encodeUserData(accountOf("bob", "Bob", "old", {}, 0xDEADBEEF));
    original[100] = 'J'; // stray bytes outside the fields do not survive a rewrite
    putUserData(users() + "bob", original);

    // The account passed in has spare 5 and password "new". Neither reaches the file: spare stays
    // 0xDEADBEEF, and the password stays "old" because the last argument is false.
    mStore.saveAccount(accountOf("bob", "Robert", "new", accessOf({0x01}), 5), false);
    EXPECT_EQ(readFile(userData("bob")),
              encodeUserData(accountOf("bob", "Robert", "old", accessOf({0x01}), 0xDEADBEEF)));

    // With true the new password is written, but the spare value still comes from the file.
    mStore.saveAccount(accountOf("bob", "Rob", "new", accessOf({0x02}), 5), true);
    EXPECT_EQ(readFile(userData("bob")),
              encodeUserData(accountOf("bob", "Rob", "new", accessOf({0x02}), 0xDEADBEEF)));
}

// Saving changes an existing account and must not create one. Otherwise saving an account that was
// deleted meanwhile would bring it back.
TEST_F(HLDataBaseTest, SaveOfAMissingAccountDoesNothing) {
    fs::create_directory(users());
    fs::create_directory(users() + "empty"); // a folder without UserData is no account
    mStore.saveAccount(accountOf("gone", "Gone", "pw"), true);
    mStore.saveAccount(accountOf("empty", "Empty", "pw"), true);
    EXPECT_FALSE(fs::exists(users() + "gone"));
    EXPECT_TRUE(fs::is_empty(users() + "empty"));
}

TEST_F(HLDataBaseTest, CreateWritesOnlyIntoANewFolder) {
    fs::create_directory(users());
    ASSERT_EQ(mStore.createAccount(accountOf("carol", "Carol", "pw", accessOf({0x40}), 77)),
              StoreResult::Written);
    // The spare value 77 of the request is not stored; a new account starts with 0.
    EXPECT_EQ(readFile(userData("carol")),
              encodeUserData(accountOf("carol", "Carol", "pw", accessOf({0x40}), 0)));

    EXPECT_EQ(mStore.createAccount(accountOf("carol", "Other", "x")), StoreResult::Exists);
    EXPECT_EQ(readFile(userData("carol")),
              encodeUserData(accountOf("carol", "Carol", "pw", accessOf({0x40}), 0)));

    // A folder without UserData is no account, but it does occupy the login, and nothing is
    // written into it.
    fs::create_directory(users() + "bare");
    EXPECT_EQ(mStore.createAccount(accountOf("bare", "Bare", "")), StoreResult::Exists);
    EXPECT_TRUE(fs::is_empty(users() + "bare"));
}

TEST_F(HLDataBaseTest, FoldersAndFilesAreClosedToOthers) {
    // Others get no access and nobody gets execute permission, whatever is configured: 0777 is
    // reduced to 0660 and 0644 to 0640.
    struct Case {
        mode_t configured;
        mode_t expected;
    } cases[] = {{0666, 0660}, {0644, 0640}, {0600, 0600}, {0777, 0660}};
    // New files get their mode less the process's creation mask, as open() would give them.
    mode_t mask = ::umask(022);
    ::umask(mask);
    // Needed here to create the Users folder, since createAccount() adds one folder inside it.
    mStore.initialise();
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        mSettings.filePermissions = c.configured;
        // Puts "user" in front of the counter, giving "user0", "user1" and so on, so each mode is
        // tried on a new account.
        std::string login = std::to_string(i++).insert(0, "user");
        ASSERT_EQ(mStore.createAccount(accountOf(login, "U", "")), StoreResult::Written);
        EXPECT_EQ(modeOf(users() + login), 0700u);
        // With a creation mask of 022, for instance, a configured 0666 ends as 0640: first 0660,
        // then without the group's write bit.
        EXPECT_EQ(modeOf(userData(login)), c.expected & ~mask);
        // A rewrite keeps what the operator set.
        ::chmod(userData(login).c_str(), 0600);
        // The file is replaced by a new one, so its mode of 0600 has to be carried over on purpose
        // and not taken from the settings.
        ASSERT_EQ(mStore.saveAccount(accountOf(login, "V", ""), false), StoreResult::Written);
        EXPECT_EQ(modeOf(userData(login)), 0600u);
    }
}

TEST_F(HLDataBaseTest, SaveReplacesTheFileWholeThroughARename) {
    putAccount(accountOf("bob", "Bob", "pw"));
    const std::string before = readFile(userData("bob"));
    // A second name for the old file shows that the new bytes went to a new file.
    fs::create_hard_link(userData("bob"), mRoot + "/old-link");
    mStore.saveAccount(accountOf("bob", "Robert", "pw"), false);

    // Writing into the existing file would have changed this second name as well, since both would
    // still share their contents.
    EXPECT_EQ(readFile(mRoot + "/old-link"), before);
    EXPECT_EQ(readFile(userData("bob")), encodeUserData(accountOf("bob", "Robert", "pw")));
    // Lists the folder to show that the temporary file used for the write is gone after the
    // rename.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(users() + "bob"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"UserData"});
}

TEST_F(HLDataBaseTest, FailedWriteLeavesTheOldFile) {
    putAccount(accountOf("bob", "Bob", "pw"));
    const std::string before = readFile(userData("bob"));
    // A file size limit makes the write fail even for root; it is set in a child process so
    // that the test process keeps its limits.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The signal is ignored so that a write beyond the limit returns an error instead of ending
    // the child.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // A limit of 100 bytes is below the 734 of a record, so each write breaks off partway.
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool saved =
            mStore.saveAccount(accountOf("bob", "Robert", "pw"), false) == StoreResult::Failed;
        bool created = mStore.createAccount(accountOf("carol", "Carol", "")) == StoreResult::Failed;
        ::_exit(saved && created ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so this has to hold first. The child
    // leaves through _exit, which runs no destructors and so keeps the temporary folder for the
    // parent.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed write was not reported as failed";
    EXPECT_EQ(readFile(userData("bob")), before);
    // Counts two entries, so the failed write left no temporary file and the failed creation took
    // its new folder away again.
    EXPECT_EQ(folderSnapshot(users()).size(), 2u) << "only bob/ and bob/UserData remain";
}

TEST_F(HLDataBaseTest, ListSkipsWhatIsNoAccountAndSortsByLogin) {
    for (const char* login : {"bob", "Zed", "alice", ".hidden"})
        putAccount(accountOf(login, std::string("N-") + login, ""));
    fs::create_directory(users() + "nodata");
    std::ofstream(users() + "plainfile") << "x";
    putUserData(mRoot + "/elsewhere", encodeUserData(accountOf("y", "Y", "")));
    // The link leads to a valid record but lies directly in Users, where an account would be a
    // folder.
    fs::create_symlink(mRoot + "/elsewhere/UserData", users() + "linkfile");

    std::vector<std::string> logins;
    for (const Account& a : mStore.listAccounts()) {
        logins.push_back(a.login);
        EXPECT_EQ(a.name, "N-" + a.login);
        EXPECT_EQ(a.filesFolder, mRoot + "/shared/");
    }
    // The order is by byte value, so "Zed" comes before "alice": "Z" is 90 and "a" is 97.
    EXPECT_EQ(logins, (std::vector<std::string>{"Zed", "alice", "bob"}));
}

// ---------------------------------------------------------------------------------------------
// The address ban table

TEST_F(HLDataBaseTest, BanTableRules) {
    // A duration of 0 is a permanent ban. The time of the ban is given explicitly, as is the time
    // of the check.
    struct Ban {
        uint32_t duration;
        time_t at;
    };
    // A timed ban ends at its start plus its duration, and that second is already free: 60 from
    // 1000 holds at 1059 and not at 1060. A second ban replaces the first only if it ends later.
    // So 50 from 1010, which also ends at 1060, changes nothing, while 600 from 1010 ends at 1610
    // and wins.
    struct Case {
        const char* what;
        std::vector<Ban> bans; // reason i for the i-th ban
        time_t checkAt;
        bool banned;
        std::string reason; // the reason kept in the table
    } cases[] = {
        {"new ban", {{60, 1000}}, 1059, true, "r0"},
        {"expiry passing", {{60, 1000}}, 1060, false, "r0"},
        {"longer replaces", {{60, 1000}, {600, 1010}}, 1500, true, "r1"},
        {"shorter keeps", {{600, 1000}, {60, 1010}}, 1500, true, "r0"},
        {"same end keeps", {{60, 1000}, {50, 1010}}, 1059, true, "r0"},
        {"permanent never shortened", {{0, 1000}, {60, 1010}}, 2000000000, true, "r0"},
        {"permanent replaces timed", {{60, 1000}, {0, 1010}}, 2000000000, true, "r1"},
        {"expired ban renewed", {{60, 1000}, {60, 5000}}, 5030, true, "r1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, since all of them ban the same address.
        HLDataBase store(mSettings);
        for (size_t i = 0; i < c.bans.size(); ++i) {
            char reason[24];
            std::snprintf(reason, sizeof reason, "r%zu", i);
            store.addBan("127.0.0.21", reason, c.bans[i].duration, c.bans[i].at);
        }
        EXPECT_EQ(store.isBanned("127.0.0.21", c.checkAt), c.banned);
        // Repeated bans share one entry. An expired one also stays in the table, which is why the
        // "expiry passing" case still finds its reason.
        ASSERT_EQ(store.bans().size(), 1u);
        EXPECT_EQ(store.bans()[0].reason, c.reason);
        // The banned address is the beginning of this one, so a comparison by prefix would wrongly
        // include it.
        EXPECT_FALSE(store.isBanned("127.0.0.210", c.checkAt));
        EXPECT_FALSE(store.isBanned("10.0.0.", c.checkAt));
    }
}

// The third call names the first address again. It must neither add an entry nor replace the
// permanent ban with one that would end at 260.
TEST_F(HLDataBaseTest, BanTableKeepsOneEntryPerAddress) {
    mStore.addBan("127.0.0.21", "being a bot", 0, 100);
    mStore.addBan("127.0.0.22", "", 60, 100);
    mStore.addBan("127.0.0.21", "", 60, 200);
    ASSERT_EQ(mStore.bans().size(), 2u);
    EXPECT_EQ(mStore.bans()[0].address, "127.0.0.21");
    // Expiry 0 marks the permanent ban and is not compared as a time, so the check at 1000000
    // still finds the address banned.
    EXPECT_EQ(mStore.bans()[0].expiry, 0);
    EXPECT_EQ(mStore.bans()[1].address, "127.0.0.22");
    EXPECT_EQ(mStore.bans()[1].expiry, 160);
    // The ban of 60 seconds from 100 ends at 160, and the address is free from that second on.
    EXPECT_FALSE(mStore.isBanned("127.0.0.22", 160));
    EXPECT_TRUE(mStore.isBanned("127.0.0.21", 1000000));
}

} // namespace
