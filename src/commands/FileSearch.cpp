#include "commands/FileSearch.h"

#include "files/FileTree.h"
#include "protocol/MessageTable.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

} // namespace

FileSearch::FileSearch(const std::string& root, std::string_view searchText, NameForm form,
                       FindLimits limits)
    : mRoot(absolutePath(root)), mForm(form), mLimits(limits) {
    mPattern.append(1, '*').append(searchText).append(1, '*');
    if (mRoot.empty() || mRoot.back() != '/')
        mRoot += '/';
}

FindResult FileSearch::run() {
    mDeadline = std::chrono::steady_clock::now() + mLimits.maxTime;
    char real[PATH_MAX];
    if (!::realpath(mRoot.c_str(), real))
        return std::move(mResult);
    mRealRoot = real;
    const int root = ::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (root < 0)
        return std::move(mResult);
    if (::fstat(root, &st) != 0) {
        ::close(root);
        return std::move(mResult);
    }
    mVisited.emplace(st.st_dev, st.st_ino);
    searchFolder(root, "/", 0);
    return std::move(mResult);
}

bool FileSearch::shouldStop() {
    if (mCancelled.load(std::memory_order_relaxed)) {
        mResult.cancelled = true;
        return true;
    }
    if (mEntriesRead > mLimits.maxEntries || std::chrono::steady_clock::now() >= mDeadline) {
        mResult.budgetSpent = true;
        return true;
    }
    return false;
}

bool FileSearch::readEntries(DIR* dir, std::vector<Entry>& entries) {
    const int handle = ::dirfd(dir);
    // A read error ends the folder like its last entry: what came before is still searched.
    while (const dirent* item = ::readdir(dir)) {
        ++mEntriesRead;
        if (shouldStop())
            return false;
        std::string name = item->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        const bool alias = isAliasName(name);
        unsigned char type = item->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(handle, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        Kind kind = Kind::File;
        if (type == DT_DIR) {
            kind = Kind::Folder;
        } else if (type == DT_LNK && alias) {
            kind = Kind::Alias; // the link itself is the item; its target only by the alias rule
        } else if (type == DT_LNK) {
            // Any other link acts as its target; a link to nothing names nothing.
            if (::fstatat(handle, name.c_str(), &st, 0) != 0)
                continue;
            kind = S_ISDIR(st.st_mode) ? Kind::LinkedFolder : Kind::File;
        }
        entries.push_back({std::move(name), kind});
    }
    return true;
}

bool FileSearch::linkTargetAllowed(int opened) const {
    // The real path of the folder the link led to, as the kernel opened it: a drop box or a
    // hidden folder stays out of the walk under any other name.
    const std::string self = "/proc/self/fd/" + std::to_string(opened);
    char real[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real)
        return false;
    std::string_view path(real, static_cast<size_t>(n));
    // Only the part below the root is the tree's business; a target outside it is judged by
    // its whole path.
    if (path.starts_with(mRealRoot) &&
        (path.size() == mRealRoot.size() || path[mRealRoot.size()] == '/' || mRealRoot == "/"))
        path.remove_prefix(mRealRoot.size());
    while (!path.empty()) {
        const size_t end = path.find('/');
        const std::string_view element = path.substr(0, end);
        if (!element.empty() && (element[0] == '.' || nameContains(element, "drop box")))
            return false;
        if (end == std::string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    return true;
}

int FileSearch::openSubFolder(int folder, const std::string& name, bool throughLink) {
    if (nameContains(name, "drop box")) // also "drop boxes"
        return -1;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (throughLink ? 0 : O_NOFOLLOW);
    const int opened = ::openat(folder, name.c_str(), flags);
    if (opened < 0)
        return -1;
    struct stat st {};
    if (::fstat(opened, &st) != 0 || (throughLink && !linkTargetAllowed(opened)) ||
        !mVisited.emplace(st.st_dev, st.st_ino).second) {
        ::close(opened);
        return -1;
    }
    return opened;
}

bool FileSearch::searchFolder(int folder, const std::string& shown, int depth) {
    DirHandle dir(::fdopendir(folder));
    if (!dir) {
        ::close(folder);
        return true;
    }
    std::vector<Entry> entries;
    if (!readEntries(dir.get(), entries))
        return false;
    // Sub-folders are opened relative to this one, which stays open meanwhile: no path is ever
    // rebuilt from names, so neither depth nor long names run into PATH_MAX.
    const int handle = ::dirfd(dir.get());
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const PatternText text = mForm == NameForm::Modern ? PatternText::Utf8 : PatternText::Cp932;
    bool stopped = false;
    for (const Entry& entry : entries) {
        if ((entry.kind != Kind::File && entry.kind != Kind::Alias) ||
            !matchesFindPattern(shownName(entry.name, mForm), mPattern, text))
            continue;
        if (mResult.paths.size() >= mLimits.maxMatches) {
            mResult.overLimit = true;
            stopped = true;
            break;
        }
        mResult.paths.push_back(shown + shownName(entry.name, mForm));
    }
    // Sub-folders first, then the folders aliases lead to, each in name order.
    for (Kind pass : {Kind::Folder, Kind::Alias}) {
        for (const Entry& entry : entries) {
            if (stopped || depth >= mLimits.maxDepth)
                break;
            const bool inPass = pass == Kind::Folder
                                    ? entry.kind == Kind::Folder || entry.kind == Kind::LinkedFolder
                                    : entry.kind == Kind::Alias;
            if (!inPass)
                continue;
            const int sub = openSubFolder(handle, entry.name, entry.kind != Kind::Folder);
            if (sub >= 0 &&
                !searchFolder(sub, shown + shownName(entry.name, mForm) + "/", depth + 1))
                stopped = true;
        }
    }
    return !stopped;
}

std::string findReply(const FindResult& result, const std::string& (*table)(int),
                      size_t fieldLimit) {
    const std::string cutShort = result.budgetSpent ? wrapNotice(kFindCutShort) : std::string();
    if (result.paths.empty())
        return wrapNotice(table(218)) + cutShort;
    std::string text = wrapNotice(table(219));
    std::vector<std::string> lines;
    size_t total = text.size() + cutShort.size();
    for (const std::string& path : result.paths) {
        lines.push_back(wrapNotice(path));
        total += lines.back().size();
    }
    auto cutNotice = [table](size_t shown) {
        return wrapNotice(table(220) + std::to_string(shown) + table(221));
    };
    if (!result.overLimit && total <= fieldLimit) {
        for (const std::string& line : lines)
            text += line;
        return text + cutShort;
    }
    // Room for the cut notice with the most digits it may need.
    const size_t reserve = cutNotice(lines.size()).size() + cutShort.size();
    size_t shown = 0;
    for (const std::string& line : lines) {
        if (text.size() + line.size() + reserve > fieldLimit)
            break;
        text += line;
        ++shown;
    }
    return text + cutNotice(shown) + cutShort;
}
