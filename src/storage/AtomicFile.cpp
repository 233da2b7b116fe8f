#include "storage/AtomicFile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process's file-creation mask, read once at start-up (reading it means setting it, which
// is not safe once threads run). New files get the mode asked for less this mask, as open()
// would give them.
const mode_t kCreationMask = [] {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}();

std::mutex gRefusalLock;
std::function<bool(const std::string&)> gRefusal;

bool refusedForTesting(const std::string& path) {
    std::scoped_lock lock(gRefusalLock);
    return gRefusal && gRefusal(path);
}

} // namespace

void setAtomicWriteRefusalForTesting(std::function<bool(const std::string& path)> refuse) {
    std::scoped_lock lock(gRefusalLock);
    gRefusal = std::move(refuse);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    if (refusedForTesting(path)) {
        errno = EACCES;
        return false;
    }
    mode_t mode = newFileMode & 0666 & ~kCreationMask;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 0777;
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    if (ok)
        saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
}

size_t removeStaleTemporaries(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    // mkostemp fills its six X with letters and digits.
    auto isTemporary = [&](std::string_view name) {
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
            return false;
        for (char c : name.substr(prefix.size()))
            if (!std::isalnum(static_cast<unsigned char>(c)))
                return false;
        return true;
    };
    size_t removed = 0;
    const int handle = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
        struct stat st {};
        if (isTemporary(entry->d_name) &&
            ::fstatat(handle, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && ::unlinkat(handle, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

bool writeAll(int handle, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(handle, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes.clear();
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}
