// The folders a folder upload writes into: its own folder, held open from the start, and the
// folders below it, each opened from the one above without following a link and made where
// missing, so that no link, file or folder put anywhere on the way leads a write out of it.
//
// Item paths are checked as a request's paths are, and stricter: every element must be a valid
// path element that does not begin with "." (no hidden item is ever made), and no folder on the
// way may be named as an alias ("*.lnk"), since such a name would open a link's target in any
// later request. Not thread-safe; one transfer thread uses it.
#pragma once

#include "files/FileIdentity.h"
#include "files/FileTree.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Whether elements may name an upload's item below its folder: a folder (all elements are
// folders) or a file (the last element is the file's name, which may look like an alias: it
// is made as a plain file, never through a link). At most maxDepth elements.
bool isUploadItemPath(const ItemPath& elements, bool isFolder, size_t maxDepth);

class UploadTree {
public:
    // The folder name in the folder at destinationPath, which must still be destination: with
    // existing, that very folder (never a link put in its place); without, a new one made
    // there (never one that appeared meanwhile). None on failure, with why saying what failed.
    static std::optional<UploadTree> open(const std::string& destinationPath,
                                          const FileIdentity& destination, const std::string& name,
                                          const std::optional<FileIdentity>& existing,
                                          std::string& why);

    UploadTree(UploadTree&& other) noexcept;
    UploadTree& operator=(UploadTree&&) = delete;
    UploadTree(const UploadTree&) = delete;
    ~UploadTree();

    struct Folder {
        std::string path; // the upload's folder path, the elements and a final "/"
        FileIdentity identity;
    };
    // The folder the elements name below the upload's folder (the empty list: that folder),
    // made where missing, each element opened without following a link. None when an element
    // is no folder (a file, a link) or cannot be made.
    std::optional<Folder> folderAt(const ItemPath& elements);

    // The upload's own folder, with a final "/".
    const std::string& path() const { return mPath; }

private:
    UploadTree(int top, std::string path);
    void closeChain(size_t keep);

    int mTop;          // the upload's folder, open
    std::string mPath; // its path, ending "/"
    // The folders opened below it for the last folderAt, in order: the next item is most often
    // in the same folder, and a walk of the whole chain for each would cost a look-up per level.
    std::vector<std::pair<std::string, int>> mChain;
};
