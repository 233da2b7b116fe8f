// Changing the shared tree through a running server: delete (204), new folder (205), rename
// (207), move (208) and make alias (209), their privileges and texts, and the rules that keep
// every request inside the files root without ever replacing or losing an item.
#include "FileWire.h"

#include "accounts/AccessBits.h"
#include "files/FileOperations.h"
#include "protocol/MessageTable.h"
#include "support/TrashSandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace filewire;
using namespace std::chrono_literals;

namespace {

using Path = std::vector<std::string>;
using Texts = std::vector<std::string>;

const std::string kTaskError = "Task Error";
const Texts kDone; // no error: the empty reply

std::string text(int id) {
    return MessageTable::text(id);
}

F inFolder(const Path& elements) {
    return pathField(FieldFilePath, elements);
}
F toFolder(const Path& elements) {
    return pathField(FieldFileNewPath, elements);
}
F named(const std::string& name) {
    return {FieldFileName, name};
}
F newName(const std::string& name) {
    return {FieldFileNewName, name};
}

// One request and what it must do: the error texts in the order they arrive (none: the empty
// reply), and for a request that succeeds an item it makes and one it takes away.
struct Case {
    const char* what;
    const char* login;
    uint16_t transaction;
    std::vector<F> fields;
    Texts texts;
    std::string made = "";
    std::string gone = "";
};

Case deleting(const char* what, const char* login, const Path& path, const std::string& name,
              const Texts& texts, const std::string& gone = "") {
    // The members are filled by position, so the empty made has to be passed here for gone to land
    // in its place.
    return {what, login, TranDeleteFile, {inFolder(path), named(name)}, texts, "", gone};
}

Case creating(const char* what, const char* login, const Path& path, const std::string& name,
              const Texts& texts, const std::string& made = "") {
    return {what, login, TranNewFolder, {inFolder(path), named(name)}, texts, made};
}

Case renaming(const char* what, const char* login, const Path& path, const std::string& name,
              const std::string& to, const Texts& texts, const std::string& made = "",
              const std::string& gone = "") {
    return {what, login, TranSetFileInfo, {inFolder(path), named(name), newName(to)}, texts,
            made, gone};
}

Case moving(const char* what, const char* login, const Path& path, const std::string& name,
            const Path& to, const Texts& texts, const std::string& made = "",
            const std::string& gone = "") {
    return {what,  login, TranMoveFile, {inFolder(path), named(name), toFolder(to)},
            texts, made,  gone};
}

// A missing aliasName leaves the name field out of the request, while an empty one sends the field
// without text; the rows test both, and both fall back to the name of the item.
Case aliasing(const char* what, const char* login, const Path& path, const std::string& name,
              const Path& to, const std::optional<std::string>& aliasName, const Texts& texts,
              const std::string& made = "") {
    std::vector<F> fields = {inFolder(path), named(name), toFolder(to)};
    if (aliasName)
        fields.push_back(newName(*aliasName));
    return {what, login, TranMakeFileAlias, fields, texts, made};
}

class FileManagementTest : public FileServerTest {
protected:
    // The trash is pointed at its test folder before the server starts. When that fails,
    // GTEST_SKIP leaves SetUp and the test body is not run. From deleter to modifier the accounts
    // hold one right each beyond CannotBeDisconnected, so that a row shows which right a request
    // needs. The account "all" holds those six together, so that a refusal for it has another
    // reason than a missing privilege.
    void SetUp() override {
        if (!pointTrash(mTrashAvailable))
            GTEST_SKIP() << "the trash was fixed elsewhere in this process; run under ctest";
        // The trash lives as long as the process: start each test with an empty one, so that
        // what a test trashes keeps its own name there.
        std::error_code ignored;
        fs::remove_all(trashFolder(), ignored);
        startServer(mRelativeRoot);
        f.createAccount("none", {CannotBeDisconnected});
        f.createAccount("alice", {CannotBeDisconnected});
        f.createAccount("bob", {CannotBeDisconnected});
        f.createAccount("deleter", {CannotBeDisconnected, DeleteItem});
        f.createAccount("creator", {CannotBeDisconnected, CreateFolder});
        f.createAccount("renamer", {CannotBeDisconnected, RenameItem});
        f.createAccount("mover", {CannotBeDisconnected, MoveItem});
        f.createAccount("aliaser", {CannotBeDisconnected, MakeAlias});
        f.createAccount("modifier", {CannotBeDisconnected, ModifyAccount});
        f.createAccount("all", {CannotBeDisconnected, CreateFolder, DeleteItem, RenameItem,
                                MoveItem, MakeAlias, ModifyAccount});
    }

    // Everything a request could have touched: the working folder and the trash.
    std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> everything() {
        // The snapshot starts at the working folder above the files root, so an item that a path
        // carried out of the root would show as a change as well. Without a trash the second map
        // is empty before and after.
        return {folderSnapshot(f.dir().path()), mTrashAvailable
                                                    ? folderSnapshot(trashFolder())
                                                    : std::map<std::string, std::string>{}};
    }

    // Rows share one tree and run in order: what a row changes is there for the next, so moving a
    // row can break later ones. The snapshot is taken anew before each request and compared after
    // a refusal. Task numbers start at firstTask + 1, so a firstTask of 1000 sends 1001 first.
    // Each error text is a reply of its own with the same task number, and success is a single
    // empty reply.
    void run(const std::vector<Case>& cases, uint32_t firstTask) {
        uint32_t task = firstTask;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto before = everything();
            auto got = exchange(as(c.login), request(c.transaction, ++task, c.fields));
            std::vector<std::string> expected;
            for (const std::string& t : c.texts)
                expected.push_back(errorReply(task, t));
            if (c.texts.empty())
                expected.push_back(replyBytes(task, 0, {}));
            EXPECT_EQ(got, expected);
            if (!c.texts.empty()) {
                EXPECT_EQ(everything(), before) << "a refusal changed the tree";
            }
            if (!c.made.empty()) {
                EXPECT_TRUE(lexists(at(c.made))) << c.made;
            }
            if (!c.gone.empty()) {
                EXPECT_FALSE(lexists(at(c.gone))) << c.gone;
            }
        }
    }

    // Derived fixtures set these two in their constructors, which run before SetUp() reads them;
    // changing them in a test body would come too late.
    bool mTrashAvailable = true;
    bool mRelativeRoot = false;
};

TEST_F(FileManagementTest, EachChangeNeedsItsPrivilegeOrTheOwnDropBox) {
    // A delete, rename or move that succeeds uses its file up, so such rows need files of their
    // own. r6.txt stays in the root through the refused moves, because the alias rows need it
    // there.
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt", "r5.txt", "r6.txt"})
        file(name, name);
    folder("Folder");
    folder("drop boxes/alice/sub");
    folder("drop boxes/bob");
    for (const char* name : {"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt"})
        file(std::string("drop boxes/alice/") + name, name);
    for (const char* name : {"b1.txt", "b2.txt", "b3.txt", "b4.txt"})
        file(std::string("drop boxes/bob/") + name, name);
    folder("Staff drop box");
    file("Staff drop box/s.txt", "staff");

    const Path root, boxes = {"drop boxes"}, alices = {"drop boxes", "alice"},
                     bobs = {"drop boxes", "bob"}, staff = {"Staff drop box"};
    // A refused new folder sends two errors, text 110 and then "Task Error", unless a drop box
    // bars it; the other refusals send one. 117 stands for a drop box the user may not enter, and
    // comes even when the account has the right for the action: deleter gets 117, not 109, in
    // bob's box.
    const Texts t109 = {text(109)}, t110 = {text(110), kTaskError}, t114 = {text(114)},
                t115 = {text(115)}, t116 = {text(116)}, t117 = {text(117)};
    // Refusals come before the success that uses up the same item: r1.txt is refused to "none" and
    // then deleted by "deleter", and the box "carol" is refused to alice before creator makes it.
    // For a move or an alias the own box counts when both ends lie in it: from the root into her
    // box alice gets 115 or 116.
    run(
        {
            // Delete: DeleteItem, but never the drop boxes folder; ModifyAccount; the own box.
            deleting("without the bit", "none", root, "r1.txt", t109),
            deleting("with the bit", "deleter", root, "r1.txt", kDone, "r1.txt"),
            deleting("the drop boxes", "deleter", root, "drop boxes", t109),
            deleting("in another's box", "deleter", bobs, "b1.txt", t117),
            deleting("in a drop box", "deleter", staff, "s.txt", t117),
            deleting("in the own box", "alice", alices, "a1.txt", kDone, "drop boxes/alice/a1.txt"),
            deleting("in another's box", "alice", bobs, "b1.txt", t117),
            deleting("out of the own box", "alice", root, "r2.txt", t109),
            deleting("ModifyAccount", "modifier", bobs, "b1.txt", kDone, "drop boxes/bob/b1.txt"),

            // New folder: CreateFolder or the own box; ModifyAccount is not enough.
            creating("without the bit", "none", root, "N1", t110),
            creating("with the bit", "creator", root, "N1", kDone, "N1"),
            creating("ModifyAccount", "modifier", root, "N2", t110),
            creating("ModifyAccount in another's box", "modifier", bobs, "N2", t110),
            creating("in the own box", "alice", alices, "N3", kDone, "drop boxes/alice/N3"),
            creating("in another's box", "alice", bobs, "N3", t117),
            creating("with the bit in another's box", "creator", bobs, "N4", t117),
            creating("in the drop boxes, nobody's box", "alice", boxes, "carol", t110),
            creating("a box with the bit", "creator", boxes, "carol", kDone, "drop boxes/carol"),

            // Rename: RenameItem, but never the drop boxes folder; ModifyAccount; the own box.
            renaming("without the bit", "none", root, "r3.txt", "x", t114),
            renaming("with the bit", "renamer", root, "r3.txt", "r3 new", kDone, "r3 new",
                     "r3.txt"),
            renaming("the drop boxes", "renamer", root, "drop boxes", "x", t114),
            renaming("in another's box", "renamer", bobs, "b2.txt", "x", t117),
            renaming("ModifyAccount", "modifier", bobs, "b2.txt", "b2 new", kDone,
                     "drop boxes/bob/b2 new", "drop boxes/bob/b2.txt"),
            renaming("in the own box", "alice", alices, "a2.txt", "a2 new", kDone,
                     "drop boxes/alice/a2 new", "drop boxes/alice/a2.txt"),
            renaming("out of the own box", "alice", root, "r4.txt", "x", t114),

            // Move: MoveItem, from and to no drop boxes folder; ModifyAccount; within the own box.
            moving("without the bit", "none", root, "r5.txt", {"Folder"}, t115),
            moving("with the bit", "mover", root, "r5.txt", {"Folder"}, kDone, "Folder/r5.txt",
                   "r5.txt"),
            moving("into the drop boxes", "mover", root, "r6.txt", boxes, t115),
            moving("the drop boxes", "mover", root, "drop boxes", {"Folder"}, t115),
            moving("into another's box", "mover", root, "r6.txt", alices, t117),
            moving("within the own box", "alice", alices, "a3.txt", {"drop boxes", "alice", "sub"},
                   kDone, "drop boxes/alice/sub/a3.txt", "drop boxes/alice/a3.txt"),
            moving("into the own box", "alice", root, "r6.txt", alices, t115),
            moving("out of the own box", "alice", alices, "a4.txt", root, t115),
            moving("from the own box to another's", "alice", alices, "a4.txt", bobs, t117),
            moving("ModifyAccount", "modifier", bobs, "b3.txt", alices, kDone,
                   "drop boxes/alice/b3.txt", "drop boxes/bob/b3.txt"),

            // Make alias: MakeAlias, from and to no drop boxes folder; ModifyAccount; the own box.
            aliasing("without the bit", "none", root, "r6.txt", root, std::nullopt, t116),
            aliasing("with the bit", "aliaser", root, "r6.txt", root, std::nullopt, kDone,
                     "r6.txt.lnk"),
            aliasing("into the drop boxes", "aliaser", root, "r6.txt", boxes, std::nullopt, t116),
            aliasing("of another's box", "aliaser", bobs, "b4.txt", root, std::nullopt, t117),
            aliasing("within the own box", "alice", alices, "a5.txt", alices, std::nullopt, kDone,
                     "drop boxes/alice/a5.txt.lnk"),
            aliasing("into the own box", "alice", root, "r6.txt", alices, "mine", t116),
            aliasing("ModifyAccount", "modifier", bobs, "b4.txt", alices, std::nullopt, kDone,
                     "drop boxes/alice/b4.txt.lnk"),
        },
        1000);
}

TEST_F(FileManagementTest, RejectedNamesAndPathsNeverActOnAnotherItem) {
    // Each request would name the root's doc.txt, or the root itself, if a name or path it
    // must not use fell back to the root or to the folder holding an alias.
    file("doc.txt", "root doc");
    folder("Folder");
    file("Folder/doc.txt", "folder doc");
    file("Folder/only.txt", "only");
    folder("Sub");
    file("x.lnk", "a plain file: an alias that cannot be read");
    const Path root, dotDot = {"Folder", ".."}, dot = {"."}, backslash = {"Folder\\.."},
                     unreadable = {"x.lnk"}, sub = {"Sub"}, folderPath = {"Folder"},
                     intoDotDot = {"Sub", ".."};
    // The length 12 keeps the NUL and the four characters after it: 7 for "doc.txt", then 1 and 4.
    // Code that stopped at the NUL would take this for doc.txt and act on the wrong file.
    const std::string nul("doc.txt\0.txt", 12);
    // Which text comes depends on the request and on the end that is bad. A move answers "Task
    // Error" for a bad source and 112 for a bad destination; an alias answers the other way round.
    // A bad new folder name gives 111 and "Task Error", a bad folder path to hold it "Task Error"
    // alone.
    const Texts t111 = {text(111), kTaskError}, t112 = {text(112)}, failed = {kTaskError};
    run(
        {
            deleting(".", "all", root, ".", t112),
            deleting("..", "all", folderPath, "..", t112),
            {"no name", "all", TranDeleteFile, {inFolder(root)}, t112},
            deleting("a NUL", "all", root, nul, t112),
            deleting(".Trash", "all", root, ".Trash-0", t112),
            deleting("in ..", "all", dotDot, "doc.txt", t112),
            deleting("in .", "all", dot, "doc.txt", t112),
            deleting("past a backslash", "all", backslash, "doc.txt", t112),
            deleting("in an alias that cannot be read", "all", unreadable, "doc.txt", t112),

            creating(".", "all", root, ".", t111),
            creating("..", "all", sub, "..", t111),
            creating(".Trash", "all", root, ".Trash", t111),
            creating("a slash", "all", root, "Sub/new", t111),
            creating("in ..", "all", dotDot, "New", failed),
            creating("in an alias that cannot be read", "all", unreadable, "New", failed),

            renaming("in ..", "all", dotDot, "doc.txt", "renamed", t112),
            renaming("in an alias that cannot be read", "all", unreadable, "doc.txt", "renamed",
                     t112),
            renaming(".", "all", root, ".", "renamed", t112),
            renaming("to .", "all", root, "doc.txt", ".", failed),
            renaming("to ..", "all", root, "doc.txt", "..", failed),
            renaming("into a folder", "all", folderPath, "only.txt", "../only.txt", failed),
            renaming("to .Trash", "all", root, "doc.txt", ".Trash-0", failed),
            renaming("to a backslash", "all", root, "doc.txt", "a\\b", failed),
            renaming("to a NUL", "all", root, "doc.txt", nul, failed),

            moving("from ..", "all", dotDot, "doc.txt", sub, failed),
            moving("into ..", "all", folderPath, "only.txt", intoDotDot, t112),
            moving("into an alias that cannot be read", "all", folderPath, "only.txt", unreadable,
                   t112),
            moving(".", "all", root, ".", sub, failed),
            moving("..", "all", folderPath, "..", sub, failed),

            aliasing("in ..", "all", dotDot, "doc.txt", sub, std::nullopt, t112),
            aliasing("of ..", "all", folderPath, "..", sub, std::nullopt, t112),
            aliasing("into ..", "all", folderPath, "only.txt", intoDotDot, std::nullopt, failed),
            aliasing("a name with a slash", "all", root, "doc.txt", sub, "../doc", failed),
            aliasing("a name with a NUL", "all", root, "doc.txt", sub, nul, failed),
        },
        2000);
}

TEST_F(FileManagementTest, RenameNeverReplacesAndNeverMakesAnAlias) {
    file("doc.txt", "doc");
    file("other.txt", "other");
    folder("A");
    file("A/a.txt", "a");
    folder("B"); // empty: rename(2) would replace it
    link("old.lnk", at("doc.txt"));
    const Path root;
    // Order matters near the end: old.lnk is renamed while doc.txt is still there, then doc.txt
    // takes its new name. "doc.lnk" is refused with 131, but "Doc.LNK" is accepted, because the
    // alias ending counts in lower case. A request without a new name, or with the old one, is an
    // error and not a silent success.
    run(
        {
            renaming("to an alias's name", "renamer", root, "doc.txt", "doc.lnk", {text(131)}),
            renaming("to the same name", "renamer", root, "doc.txt", "doc.txt", {kTaskError}),
            {"only a comment",
             "renamer",
             TranSetFileInfo,
             {inFolder(root), named("doc.txt"), {FieldFileComment, "a comment"}},
             {kTaskError}},
            renaming("onto a file", "renamer", root, "doc.txt", "other.txt", {kTaskError}),
            renaming("onto an empty folder", "renamer", root, "A", "B", {kTaskError}),
            renaming("a missing item", "renamer", root, "missing", "found", {kTaskError}),
            renaming("an alias", "renamer", root, "old.lnk", "new", kDone, "new", "old.lnk"),
            renaming("to LNK", "renamer", root, "doc.txt", "Doc.LNK", kDone, "Doc.LNK", "doc.txt"),
        },
        3000);
    // The alias was renamed as the link it is; its target only took its new name later.
    EXPECT_TRUE(isLink(at("new")));
    // A link stores a path as text, which a later rename of the target does not touch, so it still
    // says doc.txt although the file is now Doc.LNK.
    EXPECT_EQ(linkTarget(at("new")), at("doc.txt"));
    EXPECT_EQ(fileContents(at("Doc.LNK")), "doc");
}

TEST_F(FileManagementTest, MoveNeverReplacesAndMovesAnAliasAsItsLink) {
    file("doc.txt", "root doc");
    folder("Folder/A"); // empty: rename(2) would replace it
    file("Folder/doc.txt", "folder doc");
    folder("A");
    file("A/a.txt", "a");
    link("L.lnk", at("Folder"));
    const Path root, folderPath = {"Folder"};
    const Texts failed = {kTaskError};
    run(
        {
            moving("onto a file", "mover", root, "doc.txt", folderPath, failed),
            moving("onto an empty folder", "mover", root, "A", folderPath, failed),
            moving("into its own folder", "mover", root, "doc.txt", root, failed),
            moving("a folder into itself", "mover", root, "A", {"A"}, failed),
            moving("a missing item", "mover", root, "missing", folderPath, failed),
            moving("an alias", "mover", root, "L.lnk", {"A"}, kDone, "A/L.lnk", "L.lnk"),
        },
        4000);
    EXPECT_TRUE(isLink(at("A/L.lnk")));
    EXPECT_EQ(linkTarget(at("A/L.lnk")), at("Folder"));
    EXPECT_EQ(fileContents(at("Folder/doc.txt")), "folder doc");
}

TEST_F(FileManagementTest, NewFolderNeverTakesAnExistingName) {
    folder("Existing");
    file("Existing/kept.txt", "kept");
    file("file", "a file");
    folder("Music");
    link("Music.lnk", at("Music"));
    const Path root;
    const Texts t111 = {text(111), kTaskError};
    // "Fresh" is asked for twice, the second time against the folder the first row made. A name in
    // use gives 111 and then "Task Error", whether a file or a folder has it; a missing parent
    // gives "Task Error" alone. Through Music.lnk the new folder lands in Music itself.
    run(
        {
            creating("new", "creator", root, "Fresh", kDone, "Fresh"),
            creating("again", "creator", root, "Fresh", t111),
            creating("over a folder", "creator", root, "Existing", t111),
            creating("over a file", "creator", root, "file", t111),
            creating("in the folder an alias opens", "creator", {"Music.lnk"}, "Inside", kDone,
                     "Music/Inside"),
            creating("in a missing folder", "creator", {"missing"}, "New", {kTaskError}),
        },
        5000);
    EXPECT_TRUE(fs::is_directory(at("Fresh")));
    EXPECT_TRUE(fs::is_directory(at("Music/Inside")));
}

TEST_F(FileManagementTest, MakeAliasNamesTheLinkAndPointsItAtTheTargetsAbsolutePath) {
    folder("Music");
    file("Music/song.mp3", "song");
    folder("Folder");
    file("Folder/inside.txt", "inside");
    const Path root, folderPath = {"Folder"};
    const auto none = std::nullopt;
    // The link's name is the given one, or the item's own if that is missing or empty, with .lnk
    // added unless it already ends so in lower case: "Tunes" and "Tunes.lnk" both give Tunes.lnk,
    // "Mixed.LNK" gives Mixed.LNK.lnk. Tunes.lnk from the first row is needed later, as the item
    // of one alias and as the name in use for another.
    run(
        {
            aliasing("a name", "aliaser", root, "Music", root, "Tunes", kDone, "Tunes.lnk"),
            aliasing("a name with .lnk", "aliaser", root, "Music", folderPath, "Tunes.lnk", kDone,
                     "Folder/Tunes.lnk"),
            aliasing("no name", "aliaser", root, "Music", root, none, kDone, "Music.lnk"),
            aliasing("an empty name", "aliaser", folderPath, "inside.txt", root, "", kDone,
                     "inside.txt.lnk"),
            aliasing("LNK", "aliaser", root, "Music", root, "Mixed.LNK", kDone, "Mixed.LNK.lnk"),
            aliasing("of an alias", "aliaser", root, "Tunes.lnk", folderPath, "Again", kDone,
                     "Folder/Again.lnk"),
            aliasing("in the folder an alias opens", "aliaser", {"Music.lnk"}, "song.mp3", root,
                     "Song", kDone, "Song.lnk"),
            aliasing("over an existing alias", "aliaser", root, "Folder", root, "Tunes",
                     {kTaskError}),
            aliasing("of a missing item", "aliaser", root, "missing", root, none, {text(112)}),
            aliasing("into a missing folder", "aliaser", root, "Music", {"missing"}, none,
                     {kTaskError}),
        },
        6000);
    // An alias of an alias stores the final target: Folder/Again.lnk names Music and not
    // Tunes.lnk. Likewise Song.lnk names Music/song.mp3 without the Music.lnk used to reach it.
    // Tunes.lnk still naming Music shows that the refused attempt to point it at Folder changed
    // nothing.
    struct Link {
        const char* path;
        std::string target;
    } links[] = {
        {"Tunes.lnk", at("Music")},         {"Folder/Tunes.lnk", at("Music")},
        {"Music.lnk", at("Music")},         {"inside.txt.lnk", at("Folder/inside.txt")},
        {"Mixed.LNK.lnk", at("Music")},     {"Folder/Again.lnk", at("Music")},
        {"Song.lnk", at("Music/song.mp3")},
    };
    for (const Link& l : links) {
        EXPECT_TRUE(isLink(at(l.path))) << l.path;
        EXPECT_EQ(linkTarget(at(l.path)), l.target) << l.path;
    }
}

TEST_F(FileManagementTest, DeleteMovesTheItemToTheTrash) {
    folder("Music");
    file("Music/song.mp3", "song");
    link("Trashed alias.lnk", at("Music"));
    folder("Trashed folder");
    file("Trashed folder/inside.txt", "inside");
    // The name is four raw bytes and ".txt". 0x83 cannot start a UTF-8 character, so a step that
    // treats names as UTF-8 could fail or alter it; the file must reach the trash under the same
    // bytes.
    const std::string memo = "\x83\x81\x83\x82.txt"; // a name in CP932, as clients send it
    file(memo, "memo");
    const Path root;
    run(
        {
            deleting("an alias", "deleter", root, "Trashed alias.lnk", kDone, "Trashed alias.lnk"),
            deleting("a folder", "deleter", root, "Trashed folder", kDone, "Trashed folder"),
            deleting("a name that is no UTF-8", "deleter", root, memo, kDone, memo),
            deleting("a missing item", "deleter", root, "missing", {text(128), kTaskError}),
        },
        7000);
    // The alias went as its link; the folder it names stays where it was.
    EXPECT_EQ(fileContents(at("Music/song.mp3")), "song");
    // The trash keeps an item under files/ and a record of the same name plus .trashinfo under
    // info/. These paths rely on the trash being empty at the start, since a name already in use
    // there would force another one.
    EXPECT_TRUE(isLink(trashFolder() + "/files/Trashed alias.lnk"));
    EXPECT_EQ(linkTarget(trashFolder() + "/files/Trashed alias.lnk"), at("Music"));
    EXPECT_TRUE(fs::exists(trashFolder() + "/info/Trashed alias.lnk.trashinfo"));
    EXPECT_EQ(fileContents(trashFolder() + "/files/Trashed folder/inside.txt"), "inside");
    EXPECT_EQ(fileContents(trashFolder() + "/files/" + memo), "memo");
}

class FileManagementInAWorkingFolderTest : public FileManagementTest {
protected:
    FileManagementInAWorkingFolderTest() { mRelativeRoot = true; }
};

TEST_F(FileManagementInAWorkingFolderTest, AliasesAndDeletesUseAbsolutePaths) {
    // files_path is relative here: a link holding "files/Music" would name files/files/Music.
    folder("Music");
    file("Music/song.mp3", "song");
    file("relative.txt", "doc");
    run(
        {
            aliasing("an alias", "all", {}, "Music", {}, std::nullopt, kDone, "Music.lnk"),
            deleting("a delete", "all", {}, "relative.txt", kDone, "relative.txt"),
        },
        10000);
    // With a relative root the expected path has to come from the process's own working folder:
    // for /tmp/t the link must hold /tmp/t/files/Music. The listing after it opens the alias,
    // which shows that the stored path leads to the folder; its one entry is the 4-byte song.mp3,
    // so the order of names does not matter.
    char current[4096];
    ASSERT_TRUE(::getcwd(current, sizeof current));
    EXPECT_EQ(linkTarget(at("Music.lnk")), std::string(current) + "/files/Music");
    auto listing = exchange(as("all"), request(TranGetFileList, 10010, {inFolder({"Music.lnk"})}));
    EXPECT_EQ(listing, std::vector<std::string>{
                           replyBytes(10010, 0, {listEntry("MPG3", "TVOD", 4, "song.mp3")})});
    EXPECT_EQ(fileContents(trashFolder() + "/files/relative.txt"), "doc");
}

class FileManagementWithoutTrashTest : public FileManagementTest {
protected:
    FileManagementWithoutTrashTest() { mTrashAvailable = false; }
};

TEST_F(FileManagementWithoutTrashTest, DeleteKeepsTheItemWhenThereIsNoTrash) {
    file("doc.txt", "kept");
    folder("Folder");
    file("Folder/inside.txt", "kept too");
    const Texts t128 = {text(128), kTaskError};
    // With no trash to take it, an item is refused with 128 and "Task Error" rather than deleted
    // for good. The file inside Folder is read afterwards as well, since a folder could survive
    // with its contents gone.
    run(
        {
            deleting("a file", "deleter", {}, "doc.txt", t128),
            deleting("a folder", "deleter", {}, "Folder", t128),
        },
        8000);
    EXPECT_EQ(fileContents(at("doc.txt")), "kept");
    EXPECT_EQ(fileContents(at("Folder/inside.txt")), "kept too");
}

// A folder on another file system, reached through an alias in the files root; none when the
// machine has no other file system at /dev/shm.
class OtherFileSystemFolder {
public:
    // Leaves the path empty when either folder cannot be examined, both are on one device or the
    // new folder cannot be made; callers test for that and skip. Equal st_dev means one file
    // system, where a plain rename would do and no copy would be needed.
    explicit OtherFileSystemFolder(const std::string& besides) {
        struct stat here {};
        struct stat there {};
        if (::stat(besides.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
            here.st_dev == there.st_dev)
            return;
        // mkdtemp replaces the six X in the string itself, so it needs writable memory and the
        // final name is in pattern afterwards. mPath is set on success alone, so the destructor
        // has nothing to remove otherwise.
        std::string pattern = "/dev/shm/varnel-test-XXXXXX";
        if (::mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~OtherFileSystemFolder() {
        std::error_code ignored;
        if (!mPath.empty())
            fs::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

TEST_F(FileManagementTest, MoveToAnotherFileSystemCopiesThenDeletes) {
    OtherFileSystemFolder other(files());
    if (other.path().empty())
        GTEST_SKIP() << "/dev/shm is not another file system here";
    const std::string there = other.path() + "/";
    link("Other.lnk", other.path());
    // Running numbers, "0,1,2,...", so that a block copied twice, left out or out of order changes
    // the text. Repeated bytes would hide that.
    std::string big;
    for (int i = 0; big.size() < 200000; ++i)
        big += std::to_string(i) + ",";
    file("big.dat", big); // more than a few copy blocks
    folder("Folder");
    file("Folder/inside.txt", "inside");
    link("link.lnk", at("Folder"));
    file("taken.txt", "ours");
    writeFile(there + "taken.txt", "theirs");
    // The mask can be read just by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, the server's threads included, so this is done while no request is
    // running.
    const mode_t mask = ::umask(0);
    ::umask(mask);

    const Path root, otherPath = {"Other.lnk"};
    // run() compares the working folder and the trash, which do not include the other file system,
    // so its state is kept here and compared by hand after the refusals.
    auto otherBefore = folderSnapshot(other.path());
    run(
        {
            moving("a folder cannot go", "mover", root, "Folder", otherPath, {kTaskError}),
            moving("onto an existing name", "mover", root, "taken.txt", otherPath, {kTaskError}),
        },
        9000);
    EXPECT_EQ(folderSnapshot(other.path()), otherBefore);
    run(
        {
            moving("a file", "mover", root, "big.dat", otherPath, kDone, "", "big.dat"),
            moving("an alias", "mover", root, "link.lnk", otherPath, kDone, "", "link.lnk"),
        },
        9100);
    EXPECT_EQ(fileContents(there + "big.dat"), big);
    // lstat looks at the name itself. 0751 without the execute bits 0111 leaves 0640, and the mask
    // then takes its share: 022 leaves 0640, 077 leaves 0600.
    struct stat st {};
    ASSERT_EQ(::lstat((there + "big.dat").c_str(), &st), 0);
    // The configured permissions (0751 here) less execute bits and the creation mask.
    EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
    // A link is re-created as the link it was, not as a copy of what it names.
    EXPECT_TRUE(isLink(there + "link.lnk"));
    EXPECT_EQ(linkTarget(there + "link.lnk"), at("Folder"));
    EXPECT_EQ(fileContents(at("Folder/inside.txt")), "inside");
    EXPECT_EQ(fileContents(at("taken.txt")), "ours");
    EXPECT_EQ(fileContents(there + "taken.txt"), "theirs");
}

// The entries of a listing reply by name, with their size fields.
std::map<std::string, uint32_t> listedSizes(const std::string& reply) {
    std::map<std::string, uint32_t> sizes;
    auto at16 = [&](size_t i) {
        return static_cast<unsigned>(static_cast<uint8_t>(reply[i]) << 8 |
                                     static_cast<uint8_t>(reply[i + 1]));
    };
    size_t p = 22; // the header, then the field count
    while (p + 4 <= reply.size()) {
        // A field is an id, a length and that many bytes. In a listing entry the size lies 8 bytes
        // into the data, at p + 12, the name's length 18 in, at p + 22, and the name after those
        // 20 bytes. For "big.dat" the length is 27, so the next field is at p + 31. An entry cut
        // short is not counted.
        unsigned id = at16(p), length = at16(p + 2);
        if (id == FieldFileListEntry && length >= 20 && p + 4 + length <= reply.size())
            sizes[reply.substr(p + 24, at16(p + 22))] =
                static_cast<uint32_t>(at16(p + 12)) << 16 | at16(p + 14);
        p += 4 + length;
    }
    return sizes;
}

TEST_F(FileManagementTest, NobodySeesAFileHalfCopiedToAnotherFileSystem) {
    OtherFileSystemFolder other(files());
    if (other.path().empty())
        GTEST_SKIP() << "/dev/shm is not another file system here";
    link("Other.lnk", other.path());
    constexpr uint32_t kSize = 32 << 20; // a copy that takes some milliseconds
    std::string big(kSize, '\0');
    for (uint32_t i = 0; i < kSize; ++i)
        big[i] = static_cast<char>(i % 251);
    file("big.dat", big);

    TestClient& mover = as("mover");
    TestClient& watcher = as("none");
    ASSERT_TRUE(mover.send(
        request(TranMoveFile, 1, {inFolder({}), named("big.dat"), toFolder({"Other.lnk"})})));
    // Others are served while the copy runs, but the file shows whole or not at all.
    std::optional<ReceivedTransaction> moved;
    // One listing after another is asked for until the move's reply is there; poll with a timeout
    // of 0 looks for it without waiting. A listing without the file is fine, one with it must show
    // all 33554432 bytes. The upper bound ends the loop if no reply comes, and the ASSERT below
    // then fails.
    for (uint32_t task = 2; !moved && task < 100000; ++task) {
        ASSERT_TRUE(watcher.send(request(TranGetFileList, task, {inFolder({"Other.lnk"})})));
        auto listing = watcher.waitFor(0);
        ASSERT_TRUE(listing);
        auto sizes = listedSizes(bytesOf(*listing));
        if (sizes.count("big.dat")) {
            ASSERT_EQ(sizes["big.dat"], kSize) << "listed while the copy was at that size";
        }
        pollfd ready{mover.handle(), POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1)
            moved = mover.waitFor(0);
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(bytesOf(*moved), replyBytes(1, 0, {}));
    EXPECT_EQ(fileContents(other.path() + "/big.dat"), big);
    EXPECT_FALSE(lexists(at("big.dat")));
}

// Holds every copy between file systems at its start until released (at the latest when it
// goes, so that a failing test never leaves the server waiting for a copy).
class HeldCopies {
public:
    // The hook runs on the copying threads: each adds itself to mStarted, then waits on the one
    // future, so a single release lets them all go. Copies that start after the release find the
    // future ready and do not stop.
    HeldCopies() {
        setCopyStartHookForTesting([this] {
            ++mStarted;
            mReleased.wait();
        });
    }
    // Released before the hook is taken away: waiting copies still use this object's members.
    ~HeldCopies() {
        release();
        setCopyStartHookForTesting(nullptr);
    }
    // Called by the test and again by the destructor. The exchange lets the first call through
    // alone, since setting a promise a second time throws.
    void release() {
        if (!mDone.exchange(true))
            mRelease.set_value();
    }
    int started() const { return mStarted.load(); }

private:
    // Must be declared before mReleased, which is made from it: members are initialised in the
    // order of their declaration.
    std::promise<void> mRelease;
    std::shared_future<void> mReleased = mRelease.get_future().share();
    std::atomic<bool> mDone{false};
    std::atomic<int> mStarted{0};
};

// The names of the files the test moves (GCC 12 warns wrongly of "m" + std::to_string(i)).
std::string moved(uint32_t i) {
    return std::string("m").append(std::to_string(i));
}

TEST_F(FileManagementTest, CopiesRunOnABoundedPoolOfTheirOwnWhileListingsGoOn) {
    OtherFileSystemFolder other(files());
    if (other.path().empty())
        GTEST_SKIP() << "/dev/shm is not another file system here";
    link("Other.lnk", other.path());
    // The copies that can be running plus those that can wait. The loop below goes one further:
    // with 2 threads and 8 places, say, it makes m0 to m10, and m10 is the move to be refused.
    const uint32_t accepted = HLServer::kCopyThreads + HLServer::kCopiesWaiting;
    for (uint32_t i = 0; i <= accepted; ++i)
        file(moved(i), "bytes");
    // Declared after other, so it is destroyed first: held copies are let go before their
    // destination folder is removed, also when an ASSERT leaves the test early.
    HeldCopies held;

    TestClient& mover = as("mover");
    TestClient& watcher = as("none");
    auto move = [](uint32_t i) {
        return request(TranMoveFile, i + 1,
                       {inFolder({}), named(moved(i)), toFolder({"Other.lnk"})});
    };
    // The first copies take every copying thread, the others wait for one.
    for (uint32_t i = 0; i < HLServer::kCopyThreads; ++i)
        ASSERT_TRUE(mover.send(move(i)));
    // The remaining moves are sent once the first ones hold their threads; sooner, moves not yet
    // taken up by a thread could fill the waiting places and an earlier move than the last be
    // refused. If the threads do not start within 3 seconds the loop ends, and the check of
    // started() below reports it.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (held.started() < static_cast<int>(HLServer::kCopyThreads) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    for (uint32_t i = HLServer::kCopyThreads; i < accepted; ++i)
        ASSERT_TRUE(mover.send(move(i)));
    // One move more than the copies' threads and queue hold is refused at once.
    ASSERT_TRUE(mover.send(move(accepted)));
    // The held copies cannot answer, so the first reply to arrive has to be the refusal. The file
    // stays in the root, and started() still at the number of threads shows that the waiting moves
    // have not begun.
    auto refused = mover.waitFor(0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(bytesOf(*refused), errorReply(accepted + 1, kTaskError));
    EXPECT_TRUE(lexists(at(moved(accepted))));
    EXPECT_EQ(held.started(), static_cast<int>(HLServer::kCopyThreads));

    // The copies hold their own threads only: a listing is answered meanwhile.
    ASSERT_TRUE(watcher.send(request(TranGetFileList, 7, {inFolder({})})));
    auto listing = watcher.waitFor(0);
    ASSERT_TRUE(listing) << "a listing waited for the copies";
    EXPECT_EQ(listing->packet.taskNumber(), 7u);

    held.release();
    // Replies come in the order the copies end, which several threads leave open. Each is compared
    // using its own task number, and the set then shows that the numbers are all different: a
    // repeated one would leave it smaller than accepted.
    std::set<uint32_t> done;
    for (uint32_t i = 0; i < accepted; ++i) {
        auto reply = mover.waitFor(0);
        ASSERT_TRUE(reply) << i << " moves answered";
        EXPECT_EQ(bytesOf(*reply), replyBytes(reply->packet.taskNumber(), 0, {}));
        done.insert(reply->packet.taskNumber());
    }
    EXPECT_EQ(done.size(), accepted);
    for (uint32_t i = 0; i < accepted; ++i)
        EXPECT_EQ(fileContents(other.path() + "/" + moved(i)), "bytes") << i;
}

} // namespace
