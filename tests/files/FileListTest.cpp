// Browsing the shared tree: the code table, drop-box access, folder listings (200) and item
// information (206), byte for byte through a running server.
#include "FileWire.h"

#include "accounts/AccessBits.h"
#include "files/FileCodes.h"
#include "files/FileTree.h"
#include "protocol/MessageTable.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace filewire;
using Path = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------------------------------------
// The code table and the drop-box rules, called directly.

TEST(FileCodesTest, TypeComesFromTheExtensionAndTheFirstRowWins) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.jpg", "JPEG"},   {"b.JPEG", "JPEG"}, {"c.sit", "SIT5"}, // SIT5 comes before SITD
        {"d.wav", ".WAV"},                                          // .WAV comes before WAVE
        {"e.txt", "????"},   {"noext", "????"},  {"x.hpf", "HTft"},   {"trailing.", "????"},
        {"a.b.TgZ", "Gzip"}, {"m.mp2", "MPG3"},  {"doc.pdf", "PDF "}, {"pdf", "????"},
        {".png", "PNGf"},    {"x.lnk", "????"},  {"v.avi", "VfW "},   {"p.psd", "8BPS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fourCCBytes(typeCodeForName(c.name)), c.type) << c.name;
}

// Packs the first four bytes into one number, first byte highest: "JPEG" becomes 0x4A504547. The
// string must hold at least four bytes, since the indexing checks nothing. The cast to uint8_t
// comes first so that a byte above 0x7F is not sign-extended over the bytes beside it.
FourCC codeOf(const std::string& bytes) {
    return static_cast<FourCC>(static_cast<uint8_t>(bytes[0])) << 24 |
           static_cast<FourCC>(static_cast<uint8_t>(bytes[1])) << 16 |
           static_cast<FourCC>(static_cast<uint8_t>(bytes[2])) << 8 |
           static_cast<FourCC>(static_cast<uint8_t>(bytes[3]));
}

TEST(FileCodesTest, CreatorAndExtensionOfEachType) {
    // Types are exactly four characters, short ones filled with a blank, as in "PDF ". Two types
    // may share an extension, so going from type to extension and back can end elsewhere: SITD
    // gives "sit", and a name ending in .sit gives SIT5.
    struct Case {
        const char* type;
        const char* creator;
        std::optional<std::string> extension;
    } cases[] = {
        {"JPEG", "TVOD", "jpg"},        {"MPEG", "TVOD", "mpg"},
        {"MPG3", "TVOD", "mp3"},        {"Gzip", "SIT!", "gz"},
        {"WAVE", "TVOD", "wav"},        {".WAV", "TVOD", "wav"},
        {"SITD", "SIT!", "sit"},        {"SIT5", "SIT!", "sit"},
        {"HTft", "HTLC", "hpf"},        {"RTF ", "ttxt", "rtf"},
        {"PDF ", "CARO", "pdf"},        {"8BPS", "8BIM", "psd"},
        {"Mp3 ", "TVOD", std::nullopt}, {"MP3 ", "TVOD", std::nullopt},
        {"TEXT", "????", std::nullopt}, {"????", "????", std::nullopt},
        {"fldr", "????", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FourCC type = codeOf(c.type);
        EXPECT_EQ(fourCCBytes(creatorCodeForType(type)), c.creator);
        auto extension = extensionForType(type);
        EXPECT_EQ(extension ? std::optional<std::string>(*extension) : std::nullopt, c.extension);
    }
    EXPECT_EQ(fourCCBytes(creatorCodeForType(0)), "????");
}

std::string joined(const ItemPath& path) {
    std::string out;
    for (const std::string& element : path)
        out += "/" + element;
    return out.empty() ? "/" : out;
}

// Two rules with separate keys meet here. Under a folder whose name contains "drop boxes", the
// next element is a user's box: it opens to the login of exactly that name and to ModifyAccount.
// Another folder containing "drop box", such as "Staff drop box", opens to ViewDropBoxes; neither
// right works in the other's place. "dropbox" as one word is an ordinary folder.
TEST(DropBoxRulesTest, AccessToAPath) {
    struct Case {
        ItemPath path;
        std::vector<unsigned> bits;
        bool allowed, atParent, inOwn;
    } cases[] = {
        {{}, {}, true, false, false},
        {{"drop boxes"}, {}, true, true, false},
        {{"Our DROP BOXES here"}, {}, true, true, false}, // by substring, without case
        {{"drop boxes", "alice"}, {}, true, false, true},
        {{"a", "drop boxes", "alice", "deeper"}, {}, true, false, true},
        {{"drop boxes", "Alice"}, {}, false, false, false}, // the login compares with case
        {{"drop boxes", "bob"}, {}, false, false, false},
        {{"drop boxes", "bob", "x"}, {ViewDropBoxes}, false, false, false},
        {{"drop boxes", "bob"}, {ModifyAccount}, true, false, false},
        {{"Staff drop box"}, {}, false, false, false},
        {{"Staff drop box", "x"}, {ModifyAccount}, false, false, false},
        {{"Staff Drop Box", "x"}, {ViewDropBoxes}, true, false, false},
        {{"dropbox"}, {}, true, false, false},
    };
    for (const Case& c : cases) {
        Account account;
        account.login = "alice";
        for (unsigned bit : c.bits)
            account.access.set(bit);
        SCOPED_TRACE(joined(c.path));
        ItemAccess access = checkItemAccess(account, c.path);
        EXPECT_EQ(access.allowed, c.allowed);
        EXPECT_EQ(access.atDropBoxParent, c.atParent);
        EXPECT_EQ(access.inOwnDropBox, c.inOwn);
    }
}

// isUploadFolder sees the path alone, no account. A path ending in a name with "uploads"
// qualifies, and so does a folder inside a drop box or inside the drop boxes folder. The drop
// boxes folder itself does not: {"drop boxes"} is false while {"drop boxes", "bob"} is true.
TEST(DropBoxRulesTest, UploadFolders) {
    struct Case {
        ItemPath path;
        bool upload;
    } cases[] = {
        {{"Uploads"}, true},
        {{"drop boxes"}, false},
        {{"drop boxes", "bob"}, true},
        {{"a", "My Drop Box", "b"}, true},
        {{"a"}, false},
        {{}, false},
        {{"a", "b", "new UPLOADS"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUploadFolder(c.path), c.upload) << joined(c.path);
}

// ---------------------------------------------------------------------------------------------
// Through the server.

const std::string kTaskError = "Task Error";
constexpr uint64_t kGiB = uint64_t{1} << 30;

class FileListTest : public FileServerTest {
protected:
    void SetUp() override {
        startServer();
        f.createAccount("alice", {CannotBeDisconnected, ReadChat});
        f.createAccount("bob", {CannotBeDisconnected});
        f.createAccount("modifier", {CannotBeDisconnected, ModifyAccount});
        f.createAccount("viewer", {CannotBeDisconnected, ViewDropBoxes});
        makeTree();
    }

    // Makes a file of the given size without writing its bytes: ftruncate extends it with a hole,
    // so 5 GiB take next to no disk space where the file system keeps sparse files. The size check
    // is an EXPECT so that the descriptor is still closed when it fails; the ASSERT leaves this
    // helper but not the test that called it.
    void sparse(const std::string& relative, uint64_t size) {
        int fd = ::open(at(relative).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }

    // The length of each text written here is a size in expectedFolders(), and the number of
    // visible items in a folder is that folder's size there: "jpeg!" gives b.JPEG 5, and "one",
    // "two" and "inner" give Sub 3. A changed item means changing the listing of its folder and,
    // for a count, the entry in the folder above.
    void makeTree() {
        file("a.jpg", "jpg");
        file("b.JPEG", "jpeg!");
        file("c.sit", "s");
        file("d.wav", "wave");
        file("e.txt", "text");
        file("noext", "");
        file("x.hpf", "partial");
        file("part.hpf", "partial");
        file(".hidden", "h");
        file(".hidden.jpg", "h");
        folder("Sub/inner");
        file("Sub/.dot", "");
        file("Sub/one", "1");
        file("Sub/two", "22");
        file("Sub/inner/deep", "");
        link("Sub/dangling",
             at("nothing here")); // a plain link to nothing: neither listed nor counted
        folder("Music");
        file("Music/song.mp3", "0123456789a");
        file("Music/cover.png", "png");
        file("Music/.DS_Store", "");
        link("Music.lnk", at("Music"));
        link("Rel.lnk", "Music"); // relative: taken from the folder holding it
        link("tune.lnk", at("Music/song.mp3"));
        link("gone.lnk", at("nothing here"));
        file("x.lnk", "12345"); // a plain file: an alias that cannot be read
        // The alias ending counts in lower case. x.lnk above is listed as "alis", while this one
        // is an ordinary file of unknown type with its 4 bytes.
        file("Old.LNK", "old!");
        link("plain.jpg", "a.jpg"); // not an alias: it acts as its target
        // The size field has 32 bits and is expected to stop at 0xFFFFFFFF for both files. Cutting
        // off the high bits instead would show 5 GiB as 1073741824 and 4 GiB, the first size that
        // does not fit, as 0.
        sparse("big.bin", 5 * kGiB);
        sparse("four.bin", 4 * kGiB);
        folder("drop boxes/alice");
        folder("drop boxes/Alice");
        folder("drop boxes/bob");
        file("drop boxes/alice/memo.txt", "for alice");
        file("drop boxes/Alice/imposter.txt", "");
        file("drop boxes/bob/bob.txt", "b");
        folder("Staff drop box");
        file("Staff drop box/secret.txt", "sh");
    }

    // What a listing of each folder shows, by name.
    std::map<std::string, std::map<std::string, F>> expectedFolders() {
        const std::string unknown = "????";
        auto entry = [](const std::string& type, const std::string& creator, uint32_t size,
                        const std::string& name) {
            return std::pair<const std::string, F>(name, listEntry(type, creator, size, name));
        };
        // A broken alias is listed with the size of the link itself, which is the length of the
        // path stored in it. That path depends on the test's working folder, so the number has to
        // be computed. An alias with a target takes the target's figure: tune.lnk shows the 11
        // bytes of song.mp3, Music.lnk the 2 items of Music.
        const auto linkSize = static_cast<uint32_t>(at("nothing here").size());
        return {
            {"",
             {
                 entry("JPEG", "TVOD", 3, "a.jpg"),
                 entry("JPEG", "TVOD", 5, "b.JPEG"),
                 entry("SIT5", "SIT!", 1, "c.sit"),
                 entry(".WAV", "TVOD", 4, "d.wav"),
                 entry(unknown, unknown, 4, "e.txt"),
                 entry(unknown, unknown, 0, "noext"),
                 entry("HTft", "HTLC", 7, "x.hpf"),
                 entry("HTft", "HTLC", 7, "part.hpf"),
                 entry("fldr", kNoCreator, 3, "Sub"),
                 entry("fldr", kNoCreator, 2, "Music"),
                 entry("fldr", kNoCreator, 2, "Music.lnk"),
                 entry("fldr", kNoCreator, 2, "Rel.lnk"),
                 entry("alis", unknown, 11, "tune.lnk"),
                 entry("alis", unknown, linkSize, "gone.lnk"),
                 entry("alis", unknown, 5, "x.lnk"),
                 entry(unknown, unknown, 4, "Old.LNK"),
                 entry("JPEG", "TVOD", 3, "plain.jpg"),
                 entry(unknown, unknown, 0xFFFFFFFF, "big.bin"),
                 entry(unknown, unknown, 0xFFFFFFFF, "four.bin"),
                 entry("fldr", kNoCreator, 3, "drop boxes"),
                 entry("fldr", kNoCreator, 1, "Staff drop box"),
             }},
            {"Sub",
             {entry(unknown, unknown, 1, "one"), entry(unknown, unknown, 2, "two"),
              entry("fldr", kNoCreator, 1, "inner")}},
            {"Sub/inner", {entry(unknown, unknown, 0, "deep")}},
            {"Music",
             {entry("MPG3", "TVOD", 11, "song.mp3"), entry("PNGf", "TVOD", 3, "cover.png")}},
            {"drop boxes",
             {entry("fldr", kNoCreator, 1, "alice"), entry("fldr", kNoCreator, 1, "Alice"),
              entry("fldr", kNoCreator, 1, "bob")}},
            {"drop boxes/alice", {entry(unknown, unknown, 9, "memo.txt")}},
            {"Staff drop box", {entry(unknown, unknown, 2, "secret.txt")}},
        };
    }

    // The entries of a folder in the order the file system gives its names.
    static std::vector<F> inDiskOrder(const std::string& path,
                                      const std::map<std::string, F>& byName) {
        // Replies keep the order in which the directory yields its names, which need be neither
        // sorted nor the order of creation. Expected entries are therefore arranged by a second
        // reading of the same folder; this holds as long as nothing is added or removed between
        // the server's reading and this one.
        std::vector<F> out;
        DIR* folder = ::opendir(path.c_str());
        EXPECT_NE(folder, nullptr) << path;
        if (!folder)
            return out;
        while (const dirent* item = ::readdir(folder)) {
            std::string name = item->d_name;
            if (name[0] == '.' || name == "dangling")
                continue;
            auto it = byName.find(name);
            // A name the map lacks becomes an entry with field id 0 and a message, so that the
            // comparison with the reply fails and prints the name. The size check after the loop
            // finds the opposite case, an expected name that the disk does not have.
            out.push_back(it != byName.end() ? it->second : F{0, "<not expected: " + name + ">"});
        }
        ::closedir(folder);
        EXPECT_EQ(out.size(), byName.size()) << path;
        return out;
    }

    // Calls as() first so that the login has a client on the server to be found. The lambda stores
    // the id through a reference and the value is returned right after, so onServer must have
    // finished with it by then. The result is 0 when no client has the login.
    uint16_t userIdOf(const std::string& login) {
        as(login);
        uint16_t id = 0;
        f.onServer([&](HLServer& s) {
            for (const auto& client : s.clients())
                if (client->user().account.login == login)
                    id = client->user().userId;
        });
        return id;
    }
};

TEST_F(FileListTest, ListingsShowTheTreeAsEachUserMayEnterIt) {
    const auto folders = expectedFolders();
    // Alice's account was created with CannotBeDisconnected and ReadChat; the other bits are what
    // entering her own box adds. The string is the body of the transaction that tells her so, from
    // the field count on, and it carries her user id, which exists once she is connected.
    const std::string alicesAccess = list(
        {{FieldUserId, u16(userIdOf("alice"))},
         {FieldUserAccess,
          bits({CannotBeDisconnected, ReadChat, GetClientInfo, 3, 4, 5, 6, 7, 8, 28, 29, 31})}});
    // There are three outcomes. A folder the user may enter is listed. An element that is not
    // acceptable, such as "..", throws the whole path back to the root: {"Sub", "."} lists the
    // root, not Sub. A missing or forbidden folder, or a file, gives a successful reply without
    // fields, so the client gets no error text.
    struct Case {
        const char* what;
        const char* login;
        std::optional<Path> path; // none: no field 202
        const char* listed;       // the folder shown; null: the empty reply
        bool ownBox = false;      // the extra access follows the reply
    } cases[] = {
        {"no path", "alice", std::nullopt, ""},
        {"an empty path", "alice", Path{}, ""},
        {"a folder", "alice", Path{"Sub"}, "Sub"},
        {"a folder in a folder", "alice", Path{"Sub", "inner"}, "Sub/inner"},
        {"an alias opens its folder", "alice", Path{"Music.lnk"}, "Music"},
        {"a relative alias", "alice", Path{"Rel.lnk"}, "Music"},
        {"..", "alice", Path{"..", "Sub"}, ""},
        {".", "alice", Path{"Sub", "."}, ""},
        {"a backslash", "alice", Path{"Sub\\inner"}, ""},
        {"a NUL", "alice", Path{std::string("Sub\0x", 5)}, ""},
        {".Trash", "alice", Path{".Trash-0"}, ""},
        {"an alias that cannot be read stays where it is", "alice", Path{"x.lnk"}, ""},
        {"an alias of nothing", "alice", Path{"gone.lnk"}, nullptr},
        {"a missing folder", "alice", Path{"missing"}, nullptr},
        {"a file", "alice", Path{"a.jpg"}, nullptr},
        {"an alias of a file", "alice", Path{"tune.lnk"}, nullptr},
        {"past a file", "alice", Path{"a.jpg", "x"}, nullptr},
        {"the drop boxes are open to all", "bob", Path{"drop boxes"}, "drop boxes"},
        {"the own drop box", "alice", Path{"drop boxes", "alice"}, "drop boxes/alice", true},
        {"another's drop box", "bob", Path{"drop boxes", "alice"}, nullptr},
        {"a box whose name differs in case", "alice", Path{"drop boxes", "Alice"}, nullptr},
        {"ModifyAccount opens every box", "modifier", Path{"drop boxes", "alice"},
         "drop boxes/alice"},
        {"ViewDropBoxes opens no drop boxes", "viewer", Path{"drop boxes", "alice"}, nullptr},
        {"a drop box needs ViewDropBoxes", "alice", Path{"Staff drop box"}, nullptr},
        {"also for ModifyAccount", "modifier", Path{"Staff drop box"}, nullptr},
        {"ViewDropBoxes", "viewer", Path{"Staff drop box"}, "Staff drop box"},
    };
    uint32_t task = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<F> fields;
        if (c.path)
            fields.push_back(pathField(FieldFilePath, *c.path));
        // The task number is raised here and reused by the request below, so expectation and
        // request must stay in this order: the first row uses 101 in both.
        std::vector<std::string> expected = {replyBytes(
            ++task, 0,
            c.listed ? inDiskOrder(at(c.listed), folders.at(c.listed)) : std::vector<F>{})};
        auto got = exchange(as(c.login), request(TranGetFileList, task, fields));
        // Entering the own box brings a second transaction after the reply. Its first four bytes
        // are checked for the transaction and the body from byte 20, past the header, for the new
        // access; the header bytes between are not compared. It is then removed so that the
        // comparison after this block sees the reply alone.
        if (c.ownBox) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1].substr(0, 4), u32(TranUserAccess));
            EXPECT_EQ(got[1].substr(20), alicesAccess);
            got.pop_back();
        }
        EXPECT_EQ(got, expected);
    }
}

TEST_F(FileListTest, AShortPathFieldIsTheRoot) {
    const auto folders = expectedFolders();
    // Five bytes or fewer hold no element.
    auto got = exchange(
        as("alice"), request(TranGetFileList, 9, {{FieldFilePath, std::string("\0\1\0\0\0", 5)}}));
    EXPECT_EQ(got,
              std::vector<std::string>{replyBytes(9, 0, inDiskOrder(files(), folders.at("")))});
}

TEST_F(FileListTest, AnAccountWithItsOwnFilesFolderSeesOnlyThat) {
    f.createAccount("carol", {CannotBeDisconnected});
    // Three levels below the test's working folder, which is why the last request uses three ".."
    // elements: taken literally they would climb from files to that folder. The path is rejected
    // instead, and carol gets her own root once more.
    const std::string own = f.dir() / "Users/carol/files";
    fs::create_directories(own + "/Empty");
    writeFile(own + "/mine.txt", "carol's");
    const std::string listing =
        replyBytes(5, 0,
                   inDiskOrder(own, {{"mine.txt", listEntry("????", "????", 7, "mine.txt")},
                                     {"Empty", listEntry("fldr", kNoCreator, 0, "Empty")}}));
    EXPECT_EQ(exchange(as("carol"), request(TranGetFileList, 5, {})),
              std::vector<std::string>{listing});
    // The shared root is not carol's: neither its items nor a way up to them.
    EXPECT_EQ(
        exchange(as("carol"), request(TranGetFileInfo, 6,
                                      {pathField(FieldFilePath, {}), {FieldFileName, "a.jpg"}})),
        std::vector<std::string>{errorReply(6, kTaskError)});
    EXPECT_EQ(exchange(as("carol"),
                       request(TranGetFileList, 5, {pathField(FieldFilePath, {"..", "..", ".."})})),
              std::vector<std::string>{listing});
}

TEST_F(FileListTest, ItemInformationWithBothDates) {
    const time_t jan2 = localTime(2004, 1, 2, 0, 0, 1);
    const time_t endOfLeapYear = localTime(2004, 12, 31, 23, 59, 59);
    const time_t leapMarch = localTime(2000, 3, 1, 0, 0, 0);  // 2000 is a leap year
    const time_t plainMarch = localTime(2100, 3, 1, 0, 0, 0); // 2100 is not
    // Set after SetUp has finished the tree: adding an item to Music later would replace the
    // folder's modification time. The third argument in the Music.lnk call dates the link itself,
    // which is why the alias and the folder it opens are expected to report different dates.
    setModified(at("a.jpg"), jan2);
    setModified(at("big.bin"), jan2);
    setModified(at("Music/song.mp3"), leapMarch);
    setModified(at("Music"), leapMarch);
    setModified(at("part.hpf"), plainMarch);
    setModified(at("Music.lnk"), endOfLeapYear, true);
    // Dates are a year and the seconds since it began, worked out by hand. January 2, 00:00:01 is
    // 86400 + 1 = 86401. March 1 follows 31 + 29 = 60 days in 2000 but 31 + 28 = 59 in 2100.
    // December 31 of a leap year follows 365 full days, and 23:59:59 adds 86399.
    const std::string jan2Date = itemDate(2004, 86401);
    const std::string leapMarchDate = itemDate(2000, 60 * 86400);
    const std::string plainMarchDate = itemDate(2100, 59 * 86400);
    const std::string endOfLeapYearDate = itemDate(2004, 365 * 86400 + 86399);
    ASSERT_EQ(itemDateOf(jan2), jan2Date);

    // The creation date is the birth time where the file system keeps one, else the change time.
    auto createdDates = [&](const std::string& relative, bool ofLink) {
        struct statx st {};
        EXPECT_EQ(::statx(AT_FDCWD, at(relative).c_str(), ofLink ? AT_SYMLINK_NOFOLLOW : 0,
                          STATX_BTIME | STATX_CTIME, &st),
                  0);
        std::vector<std::string> dates = {itemDateOf(static_cast<time_t>(st.stx_ctime.tv_sec))};
        // The kernel sets this bit in its answer when it supplied a birth time; without the check,
        // an unsupported one would be read as time 0.
        if (st.stx_mask & STATX_BTIME)
            dates.push_back(itemDateOf(static_cast<time_t>(st.stx_btime.tv_sec)));
        return dates;
    };
    // The fields before the dates: name, type string, type, creator, and a file's size.
    auto info = [](const std::string& name, const std::string& type, const std::string& creator,
                   std::optional<uint32_t> size) {
        std::vector<F> fields = {{FieldFileName, name},
                                 {FieldFileTypeString, type},
                                 {FieldFileTypeCode, type},
                                 {FieldFileCreatorCode, creator}};
        if (size)
            fields.push_back({FieldFileSize, u32(*size)});
        return fields;
    };
    // Information describes an alias as the link it is: unknown type and the length of the stored
    // path. The listing shows the same Music.lnk as a folder of 2 items.
    const auto linkSize = static_cast<uint32_t>(at("Music").size());
    struct Case {
        const char* what;
        Path path;
        // What the request asks for, while described is the item on disk that answers. They differ
        // for "part", which does not exist: part.hpf supplies type, size and dates, and the reply
        // still says "part".
        std::string name;
        std::string described; // the item whose dates are reported
        bool ofLink;
        std::vector<F> fields;
        std::string modified;
    } cases[] = {
        {"a file", {}, "a.jpg", "a.jpg", false, info("a.jpg", "JPEG", "TVOD", 3), jan2Date},
        {"a folder",
         {},
         "Music",
         "Music",
         false,
         info("Music", "fldr", kNoCreator, std::nullopt),
         leapMarchDate},
        {"a partial file stands in for its item",
         {},
         "part",
         "part.hpf",
         false,
         info("part", "HTft", "HTLC", 7),
         plainMarchDate},
        {"an alias is its link",
         {},
         "Music.lnk",
         "Music.lnk",
         true,
         info("Music.lnk", "????", "????", linkSize),
         endOfLeapYearDate},
        {"in the folder an alias opens",
         {"Music.lnk"},
         "song.mp3",
         "Music/song.mp3",
         false,
         info("song.mp3", "MPG3", "TVOD", 11),
         leapMarchDate},
        {"5 GiB",
         {},
         "big.bin",
         "big.bin",
         false,
         info("big.bin", "????", "????", 0xFFFFFFFF),
         jan2Date},
    };
    uint32_t task = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<F> fields = {pathField(FieldFilePath, c.path), {FieldFileName, c.name}};
        auto got = exchange(as("alice"), request(TranGetFileInfo, ++task, fields));
        ASSERT_EQ(got.size(), 1u);
        bool matched = false;
        for (const std::string& created : createdDates(c.described, c.ofLink)) {
            std::vector<F> reply = c.fields;
            reply.push_back({FieldFileCreateDate, created});
            reply.push_back({FieldFileModifyDate, c.modified});
            matched = matched || got[0] == replyBytes(task, 0, reply);
        }
        EXPECT_TRUE(matched) << ::testing::PrintToString(got[0]);
    }
}

TEST_F(FileListTest, ItemInformationRefusals) {
    // Which text comes back depends on what failed: 117 when a drop box bars the way, 112 when the
    // name or folder is not usable, and the general text when the folder is fine but the item is
    // missing. Thus a missing folder gives 112, a missing file "Task Error".
    struct Case {
        const char* what;
        Path path;
        std::optional<std::string> name; // none: no field 201
        std::string text;
    } cases[] = {
        {"a missing item", {}, "nothing", kTaskError},
        {"no name", {}, std::nullopt, MessageTable::text(112)},
        {"..", {"Sub"}, "..", MessageTable::text(112)},
        {".", {"Sub"}, ".", MessageTable::text(112)},
        {"a slash", {}, "Sub/one", MessageTable::text(112)},
        {"a missing folder", {"missing"}, "a.jpg", MessageTable::text(112)},
        {"a drop box", {"Staff drop box"}, "secret.txt", MessageTable::text(117)},
        {"a drop box itself", {}, "Staff drop box", MessageTable::text(117)},
        {"another's drop box", {"drop boxes", "bob"}, "bob.txt", MessageTable::text(117)},
    };
    uint32_t task = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<F> fields = {pathField(FieldFilePath, c.path)};
        if (c.name)
            fields.push_back({FieldFileName, *c.name});
        auto got = exchange(as("alice"), request(TranGetFileInfo, ++task, fields));
        EXPECT_EQ(got, std::vector<std::string>{errorReply(task, c.text)});
    }
}

// A link, plain or an alias, whatever its own name, leads nobody into a drop box that its names
// would keep them out of: not to list it, describe what is in it, download or change it.
TEST_F(FileListTest, LinksIntoADropBoxOpenNothingTheNamesWouldNot) {
    const std::string outside = f.dir() / "outside/Team drop box";
    fs::create_directories(outside);
    writeFile(outside + "/plan.txt", "plan");
    // None of these link names contains "drop box", so a check of the requested names alone would
    // let them through. Some end in .lnk and some are plain links, to a folder, to a single file
    // or to another user's box.
    link("Back.lnk", at("Staff drop box"));
    link("Plain", at("Staff drop box"));
    link("secret-link.txt", at("Staff drop box/secret.txt"));
    link("Memo.lnk", at("drop boxes/alice/memo.txt"));
    link("AliceBox.lnk", at("drop boxes/alice"));
    link("Team.lnk", outside);
    file("Staff drop box/broken.lnk", ""); // an alias that cannot be read leaves a path in place
    f.createAccount("leech", {CannotBeDisconnected, DownloadFile});
    auto folders = expectedFolders();
    // The broken alias made above is a visible item of 0 bytes, so the expected listing has to
    // gain it. The root's entries are not brought up to date for the new links and count; the rows
    // look up Staff drop box and alice's box alone.
    folders.at("Staff drop box").emplace("broken.lnk", listEntry("alis", "????", 0, "broken.lnk"));
    auto listing = [&](uint32_t task, const char* folder) {
        return std::vector<std::string>{
            replyBytes(task, 0, inDiskOrder(at(folder), folders.at(folder)))};
    };
    const std::vector<F> teamListing = {listEntry("????", "????", 4, "plan.txt")};
    auto refused = [](uint32_t task) {
        return std::vector<std::string>{errorReply(task, MessageTable::text(117))};
    };
    auto fields = [](const Path& path, const std::string& name) {
        return std::vector<F>{pathField(FieldFilePath, path), {FieldFileName, name}};
    };
    struct Case {
        const char* what;
        const char* login;
        uint16_t id;
        std::vector<F> fields;
        // A function of the task number, because the number is not known until the loop reaches
        // the row. Barred listings answer with an empty reply, the other barred requests with text
        // 117.
        std::function<std::vector<std::string>(uint32_t)> answer;
    } cases[] = {
        {"list through an alias",
         "bob",
         TranGetFileList,
         {pathField(FieldFilePath, {"Back.lnk"})},
         [](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, {})}; }},
        {"list through a plain link",
         "bob",
         TranGetFileList,
         {pathField(FieldFilePath, {"Plain"})},
         [](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, {})}; }},
        {"list a drop box outside the tree",
         "bob",
         TranGetFileList,
         {pathField(FieldFilePath, {"Team.lnk"})},
         [](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, {})}; }},
        {"list another's box",
         "bob",
         TranGetFileList,
         {pathField(FieldFilePath, {"AliceBox.lnk"})},
         [](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, {})}; }},
        {"list past an unreadable alias",
         "bob",
         TranGetFileList,
         {pathField(FieldFilePath, {"Back.lnk", "broken.lnk"})},
         [](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, {})}; }},
        {"describe past an unreadable alias", "bob", TranGetFileInfo,
         fields({"Back.lnk", "broken.lnk"}, "nothing"), refused},
        {"describe through a plain link", "bob", TranGetFileInfo, fields({}, "secret-link.txt"),
         refused},
        {"describe through an alias", "bob", TranGetFileInfo, fields({"Back.lnk"}, "secret.txt"),
         refused},
        {"download through a plain link", "leech", TranDownloadFile, fields({}, "secret-link.txt"),
         refused},
        {"download through an alias", "leech", TranDownloadFile, fields({"Back.lnk"}, "secret.txt"),
         refused},
        {"download an alias of a file in another's box", "leech", TranDownloadFile,
         fields({}, "Memo.lnk"), refused},
        {"rename through an alias",
         "bob",
         TranSetFileInfo,
         {pathField(FieldFilePath, {"Back.lnk"}),
          {FieldFileName, "secret.txt"},
          {FieldFileNewName, "mine.txt"}},
         refused},
        // Who may enter the box by its names may enter it through a link too.
        {"ViewDropBoxes through an alias",
         "viewer",
         TranGetFileList,
         {pathField(FieldFilePath, {"Back.lnk"})},
         [&](uint32_t t) { return listing(t, "Staff drop box"); }},
        {"ViewDropBoxes outside the tree",
         "viewer",
         TranGetFileList,
         {pathField(FieldFilePath, {"Team.lnk"})},
         [&](uint32_t t) { return std::vector<std::string>{replyBytes(t, 0, teamListing)}; }},
        {"the own box through an alias",
         "alice",
         TranGetFileList,
         {pathField(FieldFilePath, {"AliceBox.lnk"})},
         [&](uint32_t t) { return listing(t, "drop boxes/alice"); }},
    };
    uint32_t task = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = exchange(as(c.login), request(c.id, ++task, c.fields));
        // The complete list of received transactions is compared. For alice's own box through the
        // alias this means the listing alone, without the access transaction that follows when she
        // enters it by its name.
        EXPECT_EQ(got, c.answer(task));
    }
    EXPECT_EQ(fileContents(at("Staff drop box/secret.txt")), "sh");
}

} // namespace
