// The walk of a folder download: every item below one folder that a session may fetch, in the
// order they go out, fixed once so that the transfer names exactly what its reply counted.
//
// Each folder's entries are taken in name byte order, files and sub-folders alike, a folder
// before what it holds. The walk sends what single downloads would: never a name beginning
// with "." (nor any other name a request could not name), never a folder the account may not
// enter by the drop-box rules, judged by its names and by where it really is. A link (an alias
// "*.lnk" or any other) stands for its target: a file is sent as what it points to, a folder
// is walked as if it were there, but only when the real place of the target is one the account
// may enter and holds no hidden folder (below the files root; a target outside the root by its
// whole path). A link to nothing, a fifo or a device is left out, and so is a folder seen
// already (device and inode), so a link loop ends at once. Nothing is cached; the walk runs
// without any server state, on a worker thread.
#pragma once

#include "accounts/Account.h"
#include "files/FileTree.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One item of a folder download.
struct FolderItem {
    // The path below the downloaded folder, elements joined by "/" (no element holds one): a
    // folder's path or a file's, ending with its name.
    std::string relative;
    bool isFolder = false;
    uint64_t size = 0; // a file's size when the walk saw it
};

struct FolderWalkLimits {
    uint32_t maxItems = 20000; // items (folders and files) of one download
    uint32_t maxDepth = 32;    // elements of an item's relative path
    // Whether a file of this name and size can go out at all; the others are left out, as a
    // single download of them would be refused.
    std::function<bool(std::string_view name, uint64_t size)> sendable;
    // Whether an item of this name, file or folder, can be named to the client at all; the
    // others are left out with what they hold.
    std::function<bool(std::string_view name)> nameable;
};

struct FolderWalkResult {
    enum class Outcome {
        Ok,
        TooManyItems, // more than maxItems: nothing is sent
        TooDeep,      // an item lies deeper than maxDepth: nothing is sent
        Unreadable,   // the folder itself cannot be opened
    };
    Outcome outcome = Outcome::Ok;
    std::vector<FolderItem> items; // in the order they go out (complete only when Ok)
    uint64_t fileBytes = 0;        // the files' sizes added up
};

// Walks the folder at folderPath (a resolved local path) for account, whose files root is
// account.filesFolder; named: the folder's elements as the request named it from that root.
FolderWalkResult walkFolder(const Account& account, const std::string& folderPath,
                            const ItemPath& named, const FolderWalkLimits& limits);
