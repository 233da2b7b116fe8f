#include "files/FolderWalk.h"

#include "protocol/HLPacket.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }
    int release() { return std::exchange(mFd, -1); }

private:
    int mFd;
};

// Where the descriptor really is, as the kernel opened it (no name on the way can change that
// afterwards).
std::optional<std::string> realPathOfDescriptor(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char real[PATH_MAX];
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof real)
        return std::nullopt;
    return std::string(real, static_cast<size_t>(n));
}

bool hasHiddenElement(const ItemPath& place) {
    return std::any_of(place.begin(), place.end(),
                       [](const std::string& e) { return !e.empty() && e[0] == '.'; });
}

class FolderWalker {
public:
    FolderWalker(const Account& account, const FolderWalkLimits& limits)
        : mAccount(account), mLimits(limits) {}

    FolderWalkResult run(const std::string& folderPath, const ItemPath& named) {
        char real[PATH_MAX];
        Descriptor top(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!::realpath(mAccount.filesFolder.c_str(), real) || top.get() < 0 ||
            ::fstat(top.get(), &st) != 0) {
            mResult.outcome = FolderWalkResult::Outcome::Unreadable;
            return std::move(mResult);
        }
        mRealRoot = real;
        mTopLength = folderPath.size();
        mVisited.emplace(st.st_dev, st.st_ino);
        auto topReal = realPathOfDescriptor(top.get());
        walk(top.release(), "", named, topReal ? placeBelow(mRealRoot, *topReal) : named, 0);
        return std::move(mResult);
    }

private:
    // What a folder entry is once links are followed; Skip for what the walk leaves out.
    enum class Kind { Skip, File, Folder };
    struct Entry {
        std::string name;
        Kind kind = Kind::Skip;
        bool throughLink = false;
        uint64_t size = 0;
    };

    bool mayEnter(const ItemPath& place) const { return checkItemAccess(mAccount, place).allowed; }

    // Whether the link name in folder leads somewhere the account may go: its target's real
    // place (the folder holding a file) is one it may enter and shows no hidden folder.
    bool linkTargetAllowed(int opened, bool isFolder) const {
        auto real = realPathOfDescriptor(opened);
        if (!real)
            return false;
        std::string_view place = *real;
        if (!isFolder)
            place = place.substr(0, place.rfind('/'));
        const ItemPath judged = placeBelow(mRealRoot, place);
        return !hasHiddenElement(judged) && mayEnter(judged);
    }

    // Describes the entry name of the open folder.
    Entry describe(int folder, const char* name) const {
        Entry entry{name};
        if (name[0] == '.' || !isValidPathElement(entry.name) ||
            (mLimits.nameable && !mLimits.nameable(entry.name)))
            return entry;
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return entry;
        if (S_ISLNK(st.st_mode)) {
            entry.throughLink = true;
            if (::fstatat(folder, name, &st, 0) != 0)
                return entry; // a link to nothing names nothing
        }
        if (S_ISREG(st.st_mode)) {
            entry.size = static_cast<uint64_t>(st.st_size);
            if (!mLimits.sendable || mLimits.sendable(entry.name, entry.size))
                entry.kind = Kind::File;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Kind::Folder;
        }
        if (entry.kind == Kind::File && entry.throughLink) {
            Descriptor target(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (target.get() < 0 || !linkTargetAllowed(target.get(), false))
                entry.kind = Kind::Skip;
        }
        return entry;
    }

    // Opens the sub-folder entry of folder, or -1 when the walk must not enter it: by its
    // names, where it really is, or because it was seen already.
    int openSubFolder(int folder, const Entry& entry, const ItemPath& named, const ItemPath& real) {
        if (!mayEnter(named))
            return -1;
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (entry.throughLink ? 0 : O_NOFOLLOW);
        Descriptor opened(::openat(folder, entry.name.c_str(), flags));
        struct stat st {};
        if (opened.get() < 0 || ::fstat(opened.get(), &st) != 0)
            return -1;
        if (entry.throughLink ? !linkTargetAllowed(opened.get(), true) : !mayEnter(real))
            return -1;
        if (!mVisited.emplace(st.st_dev, st.st_ino).second)
            return -1;
        return opened.release();
    }

    std::vector<Entry> readEntries(DIR* dir) const {
        std::vector<Entry> entries;
        const int handle = ::dirfd(dir);
        // A read error ends the folder like its last entry.
        while (const dirent* item = ::readdir(dir)) {
            Entry entry = describe(handle, item->d_name);
            if (entry.kind != Kind::Skip)
                entries.push_back(std::move(entry));
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return entries;
    }

    // False when the walk must end.
    bool add(FolderItem item, uint32_t depth) {
        if (mResult.items.size() >= mLimits.maxItems) {
            mResult.outcome = FolderWalkResult::Outcome::TooManyItems;
            return false;
        }
        if (depth > mLimits.maxDepth) {
            mResult.outcome = FolderWalkResult::Outcome::TooDeep;
            return false;
        }
        mResult.fileBytes += item.size;
        mResult.items.push_back(std::move(item));
        return true;
    }

    // Walks the open folder (closing it); relative: its path below the downloaded folder with a
    // final "/" (empty for that folder). False when the walk must end.
    bool walk(int folder, const std::string& relative, const ItemPath& named, const ItemPath& real,
              uint32_t depth) {
        DirHandle dir(::fdopendir(folder));
        if (!dir) {
            ::close(folder);
            return true;
        }
        std::vector<Entry> entries = readEntries(dir.get());
        const int handle = ::dirfd(dir.get());
        for (const Entry& entry : entries) {
            // The transfer opens each file by its path: one too long to open is left out.
            if (mTopLength + relative.size() + entry.name.size() + 1 >= PATH_MAX)
                continue;
            if (entry.kind == Kind::File) {
                if (!add({relative + entry.name, false, entry.size}, depth + 1))
                    return false;
                continue;
            }
            ItemPath subNamed = named;
            subNamed.push_back(entry.name);
            ItemPath subReal = real;
            subReal.push_back(entry.name);
            const int sub = openSubFolder(handle, entry, subNamed, subReal);
            if (sub < 0)
                continue;
            if (entry.throughLink) {
                if (auto place = realPathOfDescriptor(sub))
                    subReal = placeBelow(mRealRoot, *place);
            }
            if (!add({relative + entry.name, true, 0}, depth + 1)) {
                ::close(sub);
                return false;
            }
            if (!walk(sub, relative + entry.name + "/", subNamed, subReal, depth + 1))
                return false;
        }
        return true;
    }

    const Account& mAccount;
    const FolderWalkLimits& mLimits;
    std::string mRealRoot;
    size_t mTopLength = 0; // of the downloaded folder's path
    std::set<std::pair<dev_t, ino_t>> mVisited;
    FolderWalkResult mResult;
};

} // namespace

FolderWalkResult walkFolder(const Account& account, const std::string& folderPath,
                            const ItemPath& named, const FolderWalkLimits& limits) {
    return FolderWalker(account, limits).run(folderPath, named);
}
