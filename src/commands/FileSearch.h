// The `/find` walk: the files whose names hold a search text, below one files root, without any
// server state, so that it can run on a thread of its own while the loop goes on.
//
// The walk takes each folder's entries in name byte order: first the matching files, then every
// sub-folder, then every alias ("*.lnk" link) whose target is a folder, down to depth 20 below
// the root. It ends at the 31st match, so the 30 it lists are always the same for the same tree.
// It never lists or enters names beginning with ".", never enters a folder whose name holds
// "drop box" (any case; "drop boxes" too), nor a folder that a link leads to when its real path
// holds such a name or a hidden one (below the root; a target outside the tree by its whole
// path), never enters a folder twice (device and inode: link loops end at once), and treats an
// alias as a folder only where the alias rule says so. Paths are shown from the root as a
// client would open them, through the alias's own name: "/Music.lnk/song.mp3". For a modern
// client the search text is UTF-8 and is matched against the names as it is shown them, and
// the paths are shown in that form too.
#pragma once

#include "commands/FindPattern.h"
#include "protocol/HLPacket.h"
#include "protocol/ItemNames.h"
#include "protocol/MessageTable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct FindLimits {
    size_t maxMatches = 30;
    int maxDepth = 20;             // folders below the root searched (the root is 0)
    uint64_t maxEntries = 1000000; // folder entries read before the walk answers what it has
    std::chrono::milliseconds maxTime{10000}; // likewise
};

struct FindResult {
    std::vector<std::string> paths; // shown paths in walk order, at most maxMatches
    bool overLimit = false;         // there was at least one match more than listed
    bool budgetSpent = false;       // entries or time ran out: the tree was not searched whole
    bool cancelled = false;         // cancel() stopped it: nobody wants the answer
};

class FileSearch {
public:
    // root: the session's files root (its account's filesFolder), made absolute here, so
    // construct it on the thread that knows the current folder. searchText: the `/find`
    // argument as the user typed it; it is only ever matched against names, never opened.
    // form: how the session sees item names (the search text is in that form).
    FileSearch(const std::string& root, std::string_view searchText,
               NameForm form = NameForm::Stored, FindLimits limits = {});
    FileSearch(const FileSearch&) = delete;
    FileSearch& operator=(const FileSearch&) = delete;

    // Walks the tree. Call once, on the search thread; blocks until the walk ends.
    FindResult run();

    // From any thread: run() returns within a moment (the flag is looked at before every
    // folder entry), with cancelled set.
    void cancel() noexcept { mCancelled.store(true, std::memory_order_relaxed); }

private:
    enum class Kind { File, Folder, LinkedFolder, Alias };
    struct Entry {
        std::string name;
        Kind kind;
    };

    // Searches the open folder and closes it. False when the whole walk must stop (limit,
    // budget or cancel).
    bool searchFolder(int folder, const std::string& shown, int depth);
    // Reads the folder's entries but hidden ones; false when the walk must stop.
    bool readEntries(DIR* dir, std::vector<Entry>& entries);
    // Opens the sub-folder name of folder (following a link when asked); -1 when the walk must
    // not enter it (missing, seen already, a link into a drop box or a hidden folder).
    int openSubFolder(int folder, const std::string& name, bool throughLink);
    bool linkTargetAllowed(int opened) const;
    bool shouldStop();

    std::string mRoot;    // absolute, ending "/"
    std::string mPattern; // "*<search text>*"
    NameForm mForm;
    FindLimits mLimits;
    std::string mRealRoot; // the root with every link resolved, no final "/"
    std::set<std::pair<dev_t, ino_t>> mVisited;
    uint64_t mEntriesRead = 0;
    std::chrono::steady_clock::time_point mDeadline;
    FindResult mResult;
    std::atomic<bool> mCancelled{false};
};

// The line that closes the answer of a walk whose budget ran out, so that nobody takes what it
// found (or "nothing found") for the whole tree's answer.
inline constexpr std::string_view kFindCutShort =
    "The search was cut short: not every folder was searched.";

// The `/find` answer as one chat text of at most fieldLimit bytes, its texts from table (the
// CP932 texts, or their UTF-8 form for a session that takes UTF-8): text 218 when nothing was
// found, else text 219, one notice per path and, when there were more matches than listed, the
// cut notice (texts 220 and 221 around the number of lines shown). Lines that would pass the
// limit are dropped whole from the end, and the cut notice then says how many are shown. When
// the budget was spent, a notice of kFindCutShort comes last.
std::string findReply(const FindResult& result,
                      const std::string& (*table)(int) = MessageTable::text,
                      size_t fieldLimit = kMaxFieldLength);
