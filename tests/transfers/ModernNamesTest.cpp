// Item names for modern clients, through a running server: every stored form is listed and
// described to them in UTF-8 and reached by the name they were shown; the names they send are
// stored as CP932 where it holds them, else as the UTF-8 they typed, and come back as typed.
// Old clients keep seeing and sending the stored bytes.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace transfertest;

namespace {

constexpr uint16_t kModern = 190;

// Each stored form of a name, and the UTF-8 a modern client is shown for it.
struct Name {
    std::string stored;
    std::string shown;
};
const Name kAscii{"plain.txt", "plain.txt"};
const Name kCP932{"\x93\xFA\x96\x7B.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"}; // 日本.txt
const Name kUtf8{"r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt"};  // résumé.txt
const Name kMacRoman{"caf\x8E.txt", "caf\xC3\xA9.txt"};                    // café.txt
const Name kFolder{"\x8E\xCA\x90\x5E", "\xE5\x86\x99\xE7\x9C\x9F"};        // 写真
const Name kStoredForms[] = {kAscii, kCP932, kUtf8, kMacRoman};

class ModernNamesTest : public TransferTest {
protected:
    static constexpr std::initializer_list<unsigned> kBits = {
        DownloadFile, UploadFile, UploadAnywhere, CreateFolder, RenameItem,
        MoveItem,     ReadChat,   SendChat,       PostNews};

    // A client of a new account that logs in as a current client does.
    TestClient modernUser(const std::string& login) {
        f.createAccount(login, kBits, "pw");
        TestClient c = f.connect();
        auto reply = c.login(login, login, "pw", kModern);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0);
        return c;
    }

    // The names of a listing of path, as the client gets them.
    std::set<std::string> listing(TestClient& c, const Path& path) {
        std::set<std::string> names;
        EXPECT_TRUE(c.send(request(TranGetFileList, ++mTask, {pathField(FieldFilePath, path)})));
        auto reply = c.waitFor(0);
        EXPECT_TRUE(reply);
        if (!reply)
            return names;
        for (HLField field : reply->packet) {
            if (field.id() != FieldFileListEntry || field.length() < 20)
                continue;
            size_t length = field.data()[18] << 8 | field.data()[19];
            names.emplace(reinterpret_cast<const char*>(field.data() + 20), length);
        }
        return names;
    }

    // The reply to a request made of fields.
    std::optional<ReceivedTransaction> answer(TestClient& c, uint16_t id,
                                              const std::vector<F>& fields) {
        if (!c.send(request(id, ++mTask, fields)))
            return std::nullopt;
        return c.waitFor(0);
    }

    bool succeeds(TestClient& c, uint16_t id, const std::vector<F>& fields) {
        auto reply = answer(c, id, fields);
        return reply && reply->packet.errorCode() == 0;
    }

    // The names in the folder on disk.
    std::set<std::string> onDisk(const std::string& relative) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(at(relative)))
            names.insert(entry.path().filename().string());
        return names;
    }

    uint32_t mTask = 1000;
};

TEST_F(ModernNamesTest, ModernClientsAreShownEveryStoredFormInUtf8AndOldOnesTheBytes) {
    startServer();
    for (const Name& n : kStoredForms)
        file(kFolder.stored + "/" + n.stored, "data");
    TestClient modern = modernUser("modern");
    TestClient old = user("old", {DownloadFile});

    std::set<std::string> shown, stored;
    for (const Name& n : kStoredForms) {
        shown.insert(n.shown);
        stored.insert(n.stored);
    }
    EXPECT_EQ(listing(modern, {kFolder.shown}), shown);
    EXPECT_EQ(listing(old, {kFolder.stored}), stored);
    EXPECT_EQ(listing(modern, {}), std::set<std::string>{kFolder.shown});

    for (const Name& n : kStoredForms) {
        SCOPED_TRACE(n.shown);
        auto info = answer(modern, TranGetFileInfo,
                           {{FieldFileName, n.shown}, pathField(FieldFilePath, {kFolder.shown})});
        ASSERT_TRUE(info);
        EXPECT_EQ(info->packet.errorCode(), 0u);
        EXPECT_EQ(info->text(FieldFileName), n.shown);
        info = answer(old, TranGetFileInfo,
                      {{FieldFileName, n.stored}, pathField(FieldFilePath, {kFolder.stored})});
        ASSERT_TRUE(info);
        EXPECT_EQ(info->text(FieldFileName), n.stored);
    }
}

TEST_F(ModernNamesTest, AModernClientDownloadsByTheNameItWasShown) {
    startServer();
    for (const Name& n : kStoredForms)
        file(kFolder.stored + "/" + n.stored, "the bytes of " + n.stored);
    TestClient modern = modernUser("modern");
    // As shown, and as a client sends a name that MacRoman holds.
    const std::pair<Name, std::string> cases[] = {
        {kAscii, kAscii.shown},       {kCP932, kCP932.shown},      {kUtf8, kUtf8.shown},
        {kMacRoman, kMacRoman.shown}, {kUtf8, "r\x8Esum\x8E.txt"}, {kMacRoman, kMacRoman.stored},
    };
    for (const auto& [n, sent] : cases) {
        SCOPED_TRACE(sent);
        auto bytes = download(modern, sent, {kFolder.shown});
        ASSERT_TRUE(bytes);
        auto header = parseDownloadHeader(*bytes);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->name, sent);
        EXPECT_TRUE(bytes->ends_with("the bytes of " + n.stored));
    }
    Ticket missing = askDownload(modern, "\xE6\x97\xA5.txt", {kFolder.shown});
    EXPECT_NE(missing.errorCode, 0u);
}

TEST_F(ModernNamesTest, NamesAModernClientGivesComeBackAsTyped) {
    startServer();
    folder(kFolder.stored);
    TestClient modern = modernUser("modern");
    TestClient old = user("old", {DownloadFile});

    // Uploads: CP932 holds 日本, not é.
    ASSERT_TRUE(upload(modern, kCP932.shown, {kFolder.shown}, "TEXT", "one"));
    ASSERT_TRUE(upload(modern, "\xC3\xA9.txt", {kFolder.shown}, "TEXT", "two"));
    // A folder whose CP932 form holds a backslash byte (表), and one that CP932 would turn into
    // a backslash (¥): both are stored as typed.
    for (const std::string& name : {"\xE8\xA1\xA8", "\xC2\xA5"})
        EXPECT_TRUE(succeeds(modern, TranNewFolder,
                             {{FieldFileName, name}, pathField(FieldFilePath, {kFolder.shown})}))
            << name;
    // A rename to a name CP932 holds, and a move into a folder named by its UTF-8.
    EXPECT_TRUE(succeeds(modern, TranSetFileInfo,
                         {{FieldFileName, "\xC3\xA9.txt"},
                          pathField(FieldFilePath, {kFolder.shown}),
                          {FieldFileNewName, "\xE3\x81\x82\xC3\xA9.txt"}})); // あé.txt
    EXPECT_TRUE(succeeds(modern, TranMoveFile,
                         {{FieldFileName, kCP932.shown},
                          pathField(FieldFilePath, {kFolder.shown}),
                          pathField(FieldFileNewPath, {kFolder.shown, "\xE8\xA1\xA8"})}));

    EXPECT_EQ(onDisk(kFolder.stored),
              (std::set<std::string>{"\xE8\xA1\xA8", "\xC2\xA5", "\xE3\x81\x82\xC3\xA9.txt"}));
    EXPECT_EQ(onDisk(kFolder.stored + "/\xE8\xA1\xA8"), std::set<std::string>{kCP932.stored});
    EXPECT_EQ(listing(modern, {kFolder.shown}),
              (std::set<std::string>{"\xE8\xA1\xA8", "\xC2\xA5", "\xE3\x81\x82\xC3\xA9.txt"}));
    EXPECT_EQ(listing(modern, {kFolder.shown, "\xE8\xA1\xA8"}),
              std::set<std::string>{kCP932.shown});
    EXPECT_EQ(listing(old, {kFolder.stored, "\xE8\xA1\xA8"}), std::set<std::string>{kCP932.stored});
}

TEST_F(ModernNamesTest, AModernUploadIsAnnouncedInEachClientsForm) {
    startServer([](ServerConfig& c) {
        c.upChatCheck = true;
        c.upNewsCheck = true;
    });
    TestClient uploader = modernUser("modern");
    TestClient watcher = modernUser("watcher");
    TestClient old = user("old", {ReadChat});
    ASSERT_TRUE(upload(uploader, "\xC3\xA9t\xC3\xA9.txt", {}, "TEXT", "summer")); // été.txt
    for (auto [client, name] :
         {std::pair{&watcher, "\xC3\xA9t\xC3\xA9.txt"}, std::pair{&old, "?t?.txt"}}) {
        auto notice = client->waitFor(TranChatMessage);
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->text(FieldData).value_or("").find(name), std::string::npos) << name;
    }
    const std::string board = f.dir() / "data/MessageBoard.txt";
    EXPECT_TRUE(until([&] { return fileContents(board).find("?t?.txt") != std::string::npos; }));
}

TEST_F(ModernNamesTest, NamesThatMustNotReachTheFileSystemAreRefusedAsTheRawOnes) {
    startServer();
    folder("inside");
    TestClient modern = modernUser("modern");
    for (const std::string& name : {"..", ".", "a/b", ".Trash", ""})
        EXPECT_FALSE(succeeds(modern, TranNewFolder,
                              {{FieldFileName, name}, pathField(FieldFilePath, {"inside"})}))
            << name;
    EXPECT_FALSE(succeeds(modern, TranNewFolder,
                          {{FieldFileName, "x"}, pathField(FieldFilePath, {"inside", ".."})}));
    EXPECT_TRUE(onDisk("inside").empty());
    EXPECT_FALSE(std::filesystem::exists(f.dir() / "x"));
}

} // namespace
