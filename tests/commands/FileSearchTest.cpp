#include "commands/FileSearch.h"

#include "protocol/MessageTable.h"
#include "server/HLClient.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// A files root in a temporary folder, with helpers that make the tree a test needs.
class FileSearchTest : public ::testing::Test {
protected:
    std::string root() const { return mDir / "files"; }

    void SetUp() override { ::mkdir(root().c_str(), 0755); }

    // Every folder on the way is made.
    void file(const std::string& path) {
        std::filesystem::create_directories(
            std::filesystem::path(root() + "/" + path).parent_path());
        writeFile(root() + "/" + path, "x");
    }
    void folder(const std::string& path) {
        std::filesystem::create_directories(root() + "/" + path);
    }
    void link(const std::string& path, const std::string& target) {
        ASSERT_EQ(::symlink(target.c_str(), (root() + "/" + path).c_str()), 0) << path;
    }

    FindResult search(const std::string& text, FindLimits limits = {},
                      NameForm form = NameForm::Stored) {
        return FileSearch(root(), text, form, limits).run();
    }

    TempDir mDir;
};

TEST(FindPatternTest, WildcardsCaseAndTwoByteCharacters) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"README.txt", "*readme*", true},
        {"readme", "*READ?E*", true},
        {"read.me", "*readme*", false},
        {"a.mp3", "*.mp?*", true},
        {"a.mp", "*.mp?*", false},
        {"abcabxd", "*ab?d*", true}, // the star has to give back what it took first
        {"x", "**", true},
        // CP932: "?" takes a whole two-byte character, and trail bytes in the range of ASCII
        // letters ("\x83\x41" is one katakana) neither fold nor match on their own.
        {"\x83\x41", "*?*", true},
        {"\x83\x41", "?", true},
        {"\x83\x41", "??", false},
        {"\x83\x41", "*a*", false},
        {"\x83\x41", "*A*", false},
        {"\x83\x41", "*\x83\x61*", false},
        // A lead byte pairs only with a trail byte: "*" and "?" after one stay wildcards (a
        // search text cut inside a character keeps its closing star), and a lone lead byte
        // matches the characters it begins.
        {"ab\x83\x41", "*ab\x83*", true},
        {"\x83\x41zx", "\x83?x", true},
        {"\x83*", "\x83", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesFindPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;

    // UTF-8: "?" takes a whole character of two to four bytes; a byte that begins no
    // well-formed sequence is a character of its own, matching the characters it begins.
    const Case utf8[] = {
        {"caf\xC3\xA9", "*f?", true},
        {"caf\xC3\xA9", "*f??", false},
        {"\xF0\x9F\x8E\xB5.mp3", "?.mp3", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "*\xE6\x9C\xAC*", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "*\xE6*", true}, // a lone lead byte, as in CP932
        {"\xC3x", "??", true},
    };
    for (const Case& c : utf8)
        EXPECT_EQ(matchesFindPattern(c.name, c.pattern, PatternText::Utf8), c.matches)
            << c.name << " ~ " << c.pattern;

    // Trying every way to share the name among the stars would never end here.
    std::string hostile;
    for (int i = 0; i < 20; ++i)
        hostile += "*a";
    EXPECT_FALSE(matchesFindPattern(std::string(200, 'a'), hostile + "*b"));
}

TEST_F(FileSearchTest, ThirtyMatchesAreListedAndTheThirtyFirstCutsTheList) {
    Paths expected;
    for (int i = 29; i >= 0; --i) { // made backwards: the order shown is not the disk's
        char name[16];
        std::snprintf(name, sizeof name, "song%02d.mp3", i);
        file(name);
        expected.insert(expected.begin(), std::string("/") + name);
    }
    FindResult thirty = search("SONG");
    EXPECT_EQ(thirty.paths, expected);
    EXPECT_FALSE(thirty.overLimit);
    EXPECT_EQ(findReply(thirty).find(MessageTable::text(220)), std::string::npos);

    file("sub/song99.mp3"); // found after every file of the root
    file("song30.mp3");
    FindResult more = search("song");
    EXPECT_EQ(more.paths, expected);
    EXPECT_TRUE(more.overLimit);
    const std::string cut = wrapNotice(MessageTable::text(220) + "30" + MessageTable::text(221));
    EXPECT_TRUE(findReply(more).ends_with(cut));

    EXPECT_EQ(findReply(search("nothing")), wrapNotice(MessageTable::text(218)));
}

TEST_F(FileSearchTest, AModernSessionSearchesAndSeesTheNamesAsItIsShownThem) {
    file("\x93\xFA\x96\x7B/\x83\x41.txt"); // 日本/ア.txt, stored in CP932
    file("\xC3\xA9t\xC3\xA9.txt");         // été.txt, stored in UTF-8
    EXPECT_EQ(search("\xE3\x82\xA2", {}, NameForm::Modern).paths,
              Paths{"/\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x82\xA2.txt"});
    EXPECT_EQ(search("\xC3\xA9t?", {}, NameForm::Modern).paths, Paths{"/\xC3\xA9t\xC3\xA9.txt"});
    // The stored form still finds by the stored bytes.
    EXPECT_EQ(search("\x83\x41").paths, Paths{"/\x93\xFA\x96\x7B/\x83\x41.txt"});

    FindResult found = search("t\xC3\xA9", {}, NameForm::Modern);
    EXPECT_EQ(findReply(found, MessageTable::utf8),
              wrapNotice(MessageTable::utf8(219)) + wrapNotice("/\xC3\xA9t\xC3\xA9.txt"));
}

TEST_F(FileSearchTest, DropBoxesHiddenNamesAndAliasesIntoThemAreNeverFound) {
    TempDir outside;
    writeFile(outside / "x-outside", "x");
    file("a/x-plain");
    file("Drop Boxes/alice/x-in-box");
    file("Staff DROP BOX/x-staff");
    file("a/.hidden/x-hidden");
    file(".x-dot");
    file("ok/x-ok");
    link("music.lnk", outside.path());                // an alias out of the tree: searched
    link("box.lnk", root() + "/Drop Boxes/alice");    // into a drop box
    link("boxes.lnk", "Drop Boxes");                  // relative, to the drop-box parent
    link("a/up.lnk", "../Staff DROP BOX");            // from a sub-folder
    link("hid.lnk", root() + "/a/.hidden");           // into a hidden folder
    link("plain-link", root() + "/Drop Boxes/alice"); // any other link acts as its target
    link("my drop box.lnk", root() + "/ok");          // a drop box by its own name
    link("Ok.lnk", root() + "/ok");                   // a folder seen already

    EXPECT_EQ(search("x-").paths, (Paths{"/a/x-plain", "/ok/x-ok", "/music.lnk/x-outside"}));
}

TEST_F(FileSearchTest, LinkLoopsEndAtOnce) {
    file("a/x-one");
    link("a/back.lnk", root());
    link("a/up.lnk", "..");
    link("a/self", ".");
    link("a/parent", "..");
    link("a/l1", "l2");
    link("a/l2", "l1");
    link("a/l1.lnk", "l2.lnk");
    link("a/l2.lnk", "l1.lnk");

    const auto start = std::chrono::steady_clock::now();
    FindResult result = search("one");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(result.paths, Paths{"/a/x-one"});
    EXPECT_FALSE(result.budgetSpent);
}

TEST_F(FileSearchTest, DepthStopsBelowTwentyFolders) {
    std::string path;
    for (int depth = 0; depth <= 21; ++depth) {
        file(path + "x" + std::to_string(depth));
        path += "d/";
    }
    FindResult result = search("x");
    ASSERT_EQ(result.paths.size(), 21u); // depths 0 to 20
    std::string twenty = "/";
    for (int depth = 0; depth < 20; ++depth)
        twenty += "d/";
    EXPECT_EQ(result.paths.back(), twenty + "x20");
}

TEST_F(FileSearchTest, LongPathsStayWithinTheFieldLimitByWholeLines) {
    // 30 matches of almost 4000 bytes each: twice what one field can carry.
    std::string deep;
    for (int i = 0; i < 14; ++i)
        deep += std::string(250, static_cast<char>('a' + i)) + "/";
    for (int i = 0; i < 30; ++i)
        file(deep + std::string(200, 'm') + std::to_string(100 + i));
    FindResult result = search("mmm");
    ASSERT_EQ(result.paths.size(), 30u);
    ASSERT_FALSE(result.overLimit);

    const std::string reply = findReply(result);
    EXPECT_LE(reply.size(), kMaxFieldLength);
    // The reply is the header, the first lines whole, and the cut notice with their number.
    std::string expected = wrapNotice(MessageTable::text(219));
    size_t shown = 0;
    while (shown < 30 && reply.starts_with(expected + wrapNotice(result.paths[shown])))
        expected += wrapNotice(result.paths[shown++]);
    EXPECT_GT(shown, 10u);
    EXPECT_LT(shown, 30u);
    EXPECT_EQ(reply, expected + wrapNotice(MessageTable::text(220) + std::to_string(shown) +
                                           MessageTable::text(221)));
}

TEST(FindReplyTest, TheCutNoticeAlwaysFitsBehindTheLastWholeLine) {
    // Sixteen lines, then one that ends the field one byte before the notice would fit.
    auto line = [](const std::string& path) { return wrapNotice(path).size(); };
    const std::string header = wrapNotice(MessageTable::text(219));
    const std::string notice = wrapNotice(MessageTable::text(220) + "16" + MessageTable::text(221));
    FindResult result;
    result.paths.assign(30, "/" + std::string(3799, 'p'));
    size_t used = header.size() + 16 * line(result.paths[0]);
    const size_t overhead = line("");
    result.paths[16] = std::string(kMaxFieldLength - used - (notice.size() - 1) - overhead, 'q');

    const std::string reply = findReply(result);
    EXPECT_LE(reply.size(), kMaxFieldLength);
    EXPECT_EQ(reply.find('q'), std::string::npos);
    EXPECT_TRUE(reply.ends_with(notice));
}

TEST_F(FileSearchTest, BudgetAnswersWithWhatWasFound) {
    file("x-first");
    for (int i = 0; i < 50; ++i)
        file("sub/x-" + std::to_string(i));
    FindLimits limits;
    limits.maxEntries = 20; // the root's four entries, then part of sub
    FindResult result = search("x-", limits);
    EXPECT_TRUE(result.budgetSpent);
    EXPECT_EQ(result.paths, Paths{"/x-first"});
    // The answer says the tree was not searched whole.
    EXPECT_EQ(findReply(result), wrapNotice(MessageTable::text(219)) + wrapNotice("/x-first") +
                                     wrapNotice(kFindCutShort));
}

TEST(FindReplyTest, ASpentBudgetIsSaidLastAlsoWhenNothingWasFoundOrTheFieldIsFull) {
    const std::string cutShort = wrapNotice(kFindCutShort);
    FindResult nothing;
    nothing.budgetSpent = true;
    EXPECT_EQ(findReply(nothing), wrapNotice(MessageTable::text(218)) + cutShort);

    // Lines that fill the field: whole lines, the cut notice, then the budget's notice.
    FindResult full;
    full.budgetSpent = true;
    full.paths.assign(30, "/" + std::string(3799, 'p'));
    const std::string reply = findReply(full);
    EXPECT_LE(reply.size(), kMaxFieldLength);
    const std::string shown =
        wrapNotice(MessageTable::text(220) + "17" + MessageTable::text(221)) + cutShort;
    EXPECT_TRUE(reply.ends_with(shown)) << reply.substr(reply.size() - 200);
}

TEST_F(FileSearchTest, CancelFromAnotherThreadEndsTheWalkPromptly) {
    // An alias to the system's own programs gives a walk of many seconds.
    link("usr.lnk", "/usr");
    FindLimits limits;
    limits.maxMatches = SIZE_MAX;
    limits.maxEntries = UINT64_MAX;
    limits.maxTime = 600s;
    FileSearch walk(root(), "", NameForm::Stored, limits);
    auto running = std::async(std::launch::async, [&walk] { return walk.run(); });
    std::this_thread::sleep_for(50ms);
    const auto cancelled = std::chrono::steady_clock::now();
    walk.cancel();
    ASSERT_EQ(running.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
    FindResult result = running.get();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.paths.empty());
}

} // namespace
