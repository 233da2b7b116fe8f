#include "files/FileOperations.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A move between file systems copies in blocks of this size.
constexpr size_t kCopyBlock = 61440;

// Writes all of bytes; false on any failure.
bool writeAll(int handle, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(handle, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the plain file from to a new file to; on failure nothing of to is left.
bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0)
        return false;
    int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0666);
    if (target < 0) {
        ::close(source);
        return false;
    }
    std::vector<char> block(kCopyBlock);
    bool ok = true;
    while (ok) {
        ssize_t n = ::read(source, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = writeAll(target, block.data(), static_cast<size_t>(n));
    }
    // The copy must be on disk before the source goes.
    ok = ::fsync(target) == 0 && ok;
    ok = ::close(target) == 0 && ok;
    ::close(source);
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

bool copyLink(const std::string& from, const std::string& to) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return false;
    target[n] = '\0';
    return ::symlink(target, to.c_str()) == 0;
}

} // namespace

bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // A file system without the flag: a second name for a file fails when to exists.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

bool moveItem(const std::string& from, const std::string& to, mode_t newFileMode) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL)
        return renameNoReplace(from, to);
    if (errno != EXDEV)
        return false;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return false;
    bool copied = false;
    if (S_ISLNK(st.st_mode))
        copied = copyLink(from, to);
    else if (S_ISREG(st.st_mode))
        copied = copyFile(from, to, newFileMode);
    if (!copied)
        return false;
    if (::unlink(from.c_str()) != 0) {
        // Both would remain; keep the source, which the client still sees where it was.
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool makeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}
