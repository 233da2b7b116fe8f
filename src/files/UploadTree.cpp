/*
 * Opens an upload's folder tree one element at a time, each from the handle of the folder above.
 * open fixes the top folder; folderAt then keeps a chain of open handles below it, reusing the
 * part the next path shares and closing the rest. The destructor closes the chain and the top.
 */
#include "files/UploadTree.h"

#include "protocol/HLPacket.h"
#include "storage/Log.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NOFOLLOW guards just the last component of a path, which suffices where each openat is given a
// single element.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder name in the open folder, made when missing; -1 when it is anything else.
int openOrMakeFolder(int folder, const std::string& name) {
    int opened = ::openat(folder, name.c_str(), kFolderFlags);
    // The new folder is opened with the same flags, since something else may have taken its name
    // by then. If another process makes it first, mkdirat fails and the result is -1.
    if (opened < 0 && errno == ENOENT && ::mkdirat(folder, name.c_str(), 0777) == 0)
        opened = ::openat(folder, name.c_str(), kFolderFlags);
    return opened;
}

} // namespace

bool isUploadItemPath(const ItemPath& elements, bool isFolder, size_t maxDepth) {
    if (elements.empty() || elements.size() > maxDepth)
        return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        // Elements before the last are folders in any case: for a file, "a/b.lnk" passes and
        // "a.lnk/b" does not.
        const bool folder = isFolder || i + 1 < elements.size();
        if (!isValidPathElement(element) || element[0] == '.' || (folder && isAliasName(element)))
            return false;
    }
    return true;
}

std::optional<UploadTree> UploadTree::open(const std::string& destinationPath,
                                           const FileIdentity& destination, const std::string& name,
                                           const std::optional<FileIdentity>& existing,
                                           std::string& why) {
    const int parent = ::open(destinationPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        why = errorText(errno);
        return std::nullopt;
    }
    int top = -1;
    // Checked before mkdirat, so that nothing is made in a folder put in the old one's place.
    if (FileIdentity::of(parent) != destination) {
        why = "its folder was replaced";
    } else if (!existing && ::mkdirat(parent, name.c_str(), 0777) != 0) {
        why = errorText(errno);
    } else {
        top = ::openat(parent, name.c_str(), kFolderFlags);
        if (top < 0) {
            why = errorText(errno);
        } else if (existing && FileIdentity::of(top) != *existing) {
            why = "it is no longer the folder the request saw";
            ::close(top);
            top = -1;
        }
    }
    ::close(parent);
    if (top < 0)
        return std::nullopt;
    std::string path = destinationPath;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return UploadTree(top, path + name + "/");
}

UploadTree::UploadTree(int top, std::string path) : mTop(top), mPath(std::move(path)) {}

UploadTree::UploadTree(UploadTree&& other) noexcept
    : mTop(std::exchange(other.mTop, -1)), mPath(std::move(other.mPath)),
      mChain(std::move(other.mChain)) {}

UploadTree::~UploadTree() {
    closeChain(0);
    if (mTop >= 0)
        ::close(mTop);
}

void UploadTree::closeChain(size_t keep) {
    while (mChain.size() > keep) {
        ::close(mChain.back().second);
        mChain.pop_back();
    }
}

std::optional<UploadTree::Folder> UploadTree::folderAt(const ItemPath& elements) {
    size_t common = 0;
    while (common < mChain.size() && common < elements.size() &&
           mChain[common].first == elements[common])
        ++common;
    // With a, b, c open and a, b, d wanted, common is 2: c is closed and d is opened from b.
    closeChain(common);
    for (size_t i = common; i < elements.size(); ++i) {
        const int parent = i == 0 ? mTop : mChain.back().second;
        const int opened = openOrMakeFolder(parent, elements[i]);
        if (opened < 0) {
            // No partly opened path stays behind; the next call starts again from mTop.
            closeChain(0);
            return std::nullopt;
        }
        mChain.emplace_back(elements[i], opened);
    }
    auto identity = FileIdentity::of(mChain.empty() ? mTop : mChain.back().second);
    if (!identity)
        return std::nullopt;
    // Path and identity go together, so that PartialFile::open can tell whether the path still
    // leads here.
    Folder folder{mPath, *identity};
    for (const std::string& element : elements)
        folder.path += element + "/";
    return folder;
}
