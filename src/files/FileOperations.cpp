/*
 * Moves files and links without replacing what stands at the destination, and makes folders.
 * moveInPlace tries a rename first and answers NeedsCopy for a plain file on another file system;
 * the caller then runs copyForMove, which fills an unnamed file, and hands the result to
 * commitMove, which links it to its name and unlinks the source. The PendingCopy passed between
 * them owns the copy's descriptor and remembers the source's device and inode, so that commitMove
 * can tell whether the source is still the file that was copied.
 */
#include "files/FileOperations.h"

#include "storage/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A move between file systems copies in blocks of this size.
constexpr size_t kCopyBlock = 61440;

std::mutex gCopyHookLock;
std::function<void()> gCopyHook; // guarded by gCopyHookLock

void runCopyHook() {
    // The hook is copied under the lock but run after its release, so a hook that blocks does not
    // keep setCopyStartHookForTesting waiting.
    std::function<void()> hook;
    {
        std::scoped_lock lock(gCopyHookLock);
        hook = gCopyHook;
    }
    if (hook)
        hook();
}

bool copyBytes(int source, int target) {
    std::vector<char> block(kCopyBlock);
    while (true) {
        ssize_t n = ::read(source, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(target, std::string_view(block.data(), static_cast<size_t>(n))))
            return false;
    }
}

bool copyLink(const std::string& from, const std::string& to) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    // readlink adds no terminator and cuts a long target off silently, so a full buffer counts as
    // failure; this also leaves room for the zero byte.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return false;
    target[n] = '\0';
    return ::symlink(target, to.c_str()) == 0;
}

// "a/b.txt" gives "a/", "/b.txt" gives "/" and "b.txt" gives ".".
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

} // namespace

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without the flag: a second name for a file fails when to exists.
    struct stat st {};
    // The link call below cannot give a folder a second name, so folders are refused here, with
    // nothing changed.
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

MoveStep moveInPlace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveStep::Moved;
    if (errno == EINVAL)
        return renameNoReplace(from, to) ? MoveStep::Moved : MoveStep::Failed;
    if (errno != EXDEV)
        return MoveStep::Failed;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return MoveStep::Failed;
    if (S_ISREG(st.st_mode)) {
        struct stat existing {};
        // This early look spares a long copy that could not be placed; a name taken later still
        // makes linkat fail in commitMove.
        return ::lstat(to.c_str(), &existing) == 0 ? MoveStep::Failed : MoveStep::NeedsCopy;
    }
    if (!S_ISLNK(st.st_mode) || !copyLink(from, to))
        return MoveStep::Failed;
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str()); // both would remain; the client still sees the source
        return MoveStep::Failed;
    }
    return MoveStep::Moved;
}

PendingCopy::PendingCopy(int handle, dev_t device, ino_t inode)
    : mHandle(handle), mDevice(device), mInode(inode) {}

PendingCopy::~PendingCopy() {
    ::close(mHandle); // an unnamed copy disappears with its last descriptor
}

void setCopyStartHookForTesting(std::function<void()> hook) {
    std::scoped_lock lock(gCopyHookLock);
    gCopyHook = std::move(hook);
}

std::unique_ptr<PendingCopy> copyForMove(const std::string& from,
                                         const std::string& destinationFolder, mode_t newFileMode) {
    runCopyHook();
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0)
        return nullptr;
    struct stat st {};
    int target = -1;
    // The status comes from the open descriptor, so the identity kept is that of the file really
    // read. The mask drops execute bits: 0755 becomes 0644.
    if (::fstat(source, &st) == 0 && S_ISREG(st.st_mode))
        target =
            ::open(destinationFolder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode & 0666);
    bool ok = target >= 0 && copyBytes(source, target) && ::fsync(target) == 0;
    ::close(source);
    if (!ok) {
        if (target >= 0)
            ::close(target);
        return nullptr;
    }
    // The descriptor now belongs to the PendingCopy, which closes it.
    return std::make_unique<PendingCopy>(target, st.st_dev, st.st_ino);
}

bool commitMove(PendingCopy& copy, const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || st.st_dev != copy.sourceDevice() ||
        st.st_ino != copy.sourceInode())
        return false; // renamed, replaced or deleted while it was copied
    // The descriptor's own link in /proc names the unnamed file; linking fails when to exists.
    std::string self = "/proc/self/fd/" + std::to_string(copy.handle());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    // The new name is on disk before the old one goes, so a crash leaves at least one.
    int folder = ::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    // If the source cannot be deleted, the new name is withdrawn, so the move does not end with
    // the item in both places.
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool makeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}
