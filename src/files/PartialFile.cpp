/*
 * Reaches the partial file only through a handle on its folder, so that the checks, the open and
 * the later rename all concern one folder even if its path comes to mean another. open passes both
 * descriptors to the object it returns, whose destructor closes them; its failure paths close what
 * they opened.
 */
#include "files/PartialFile.h"

#include "storage/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void closeIfOpen(int handle) {
    if (handle >= 0)
        ::close(handle);
}

} // namespace

std::optional<PartialFile> PartialFile::open(const std::string& partialPath,
                                             const FileIdentity& folder,
                                             const std::optional<FileIdentity>& resumed,
                                             mode_t newFileMode, std::string& why) {
    const size_t slash = partialPath.rfind('/');
    // The slash stays with the folder: "/a" splits into "/" and "a", where dropping it would leave
    // no folder to open.
    const std::string folderPath =
        slash == std::string::npos ? "." : partialPath.substr(0, slash + 1);
    const std::string name =
        slash == std::string::npos ? partialPath : partialPath.substr(slash + 1);
    const int folderHandle = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (folderHandle < 0 || ::fstat(folderHandle, &st) != 0) {
        // The text is taken before the close, which may change errno.
        why = errorText(errno);
        closeIfOpen(folderHandle);
        return std::nullopt;
    }
    if (FileIdentity::of(folderHandle) != folder) {
        why = "its folder was replaced";
        ::close(folderHandle);
        return std::nullopt;
    }
    // O_NONBLOCK: a pipe put there must not hold the worker; it is refused below.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A resumed file that vanished makes openat fail instead of being made anew; O_EXCL refuses a
    // name already there, even a dangling link.
    if (!resumed)
        flags |= O_CREAT | O_EXCL;
    const int file = ::openat(folderHandle, name.c_str(), flags, newFileMode & 0666);
    if (file < 0) {
        why = errorText(errno);
        ::close(folderHandle);
        return std::nullopt;
    }
    // Judged on the open handle, so that swapping the name afterwards changes nothing.
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        (resumed && FileIdentity::of(file) != *resumed)) {
        why = "it is no longer the file the request saw";
        ::close(file);
        ::close(folderHandle);
        return std::nullopt;
    }
    ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return PartialFile(folderHandle, file, name, !resumed);
}

PartialFile::PartialFile(int folder, int file, std::string name, bool created)
    : mFolder(folder), mFile(file), mName(std::move(name)), mCreated(created) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : mFolder(other.mFolder), mFile(other.mFile), mName(std::move(other.mName)),
      mCreated(other.mCreated) {
    // Only the new object may close the descriptors now.
    other.mFolder = -1;
    other.mFile = -1;
}

PartialFile::~PartialFile() {
    closeIfOpen(mFile);
    closeIfOpen(mFolder);
}

// The kernel tests for the name and renames in one step, so a file appearing in between is not
// overwritten.
bool PartialFile::rename(const std::string& finalName) {
    return ::renameat2(mFolder, mName.c_str(), mFolder, finalName.c_str(), RENAME_NOREPLACE) == 0;
}
