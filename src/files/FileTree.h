// The shared folder tree as a session sees it: local paths under the account's files root,
// access to drop boxes and upload folders, folder listings, item information and the target of
// an upload. Nothing is cached: every call looks at the file system afresh.
//
// Paths: a resolved folder path ends with "/", a resolved file path with the file's name.
// Aliases are symbolic links whose names end in exactly ".lnk"; inside a path such an element
// stands for its target, everywhere else an alias is the link itself. Any other symbolic link
// simply acts as its target.
#pragma once

#include "accounts/Account.h"
#include "files/FileIdentity.h"
#include "protocol/ItemNames.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

class HLObjectList;
class PartialOwners;

// Folder names from the files root down, as a client names a folder.
using ItemPath = std::vector<std::string>;

// Partial uploads are stored under the item's name with this suffix.
constexpr std::string_view kPartialSuffix = ".hpf";

// Whether name contains word, letters A-Z compared without case (how special folders are
// recognised: "drop boxes", "drop box", "upload").
bool nameContains(std::string_view name, std::string_view word);

// Whether name is an alias's: its extension is exactly "lnk".
bool isAliasName(std::string_view name);

// Follows elements from root. An element named "*.lnk" opens the alias's target; any other
// is appended. Every step must exist, or the resolution fails. An element that is no valid
// path element makes the whole path the root. An alias that cannot be read leaves the path at
// the folder holding it; when strict, both of these fail the resolution instead (the handlers
// that change the tree must never act on another item than the one named).
std::optional<std::string> resolveItemPath(const std::string& root, const ItemPath& elements,
                                           bool strict = false);

// A modern client's folder path in stored names (see protocol/ItemNames.h): each element is
// the first of its storedNameCandidates that exists in the folder the elements before it lead
// to (a link counts as itself), else its storedName, and so is every element after one that
// names nothing. When existing is given, it holds a name the client sent for an item that must
// exist in the folder the path leads to, and is replaced the same way. A few look-ups per
// element, never a folder read.
ItemPath storedItemPath(const std::string& root, const ItemPath& sent,
                        std::string* existing = nullptr);

struct ItemAccess {
    bool allowed = true;
    bool atDropBoxParent = false; // the path ends at a "drop boxes" folder
    bool inOwnDropBox = false;    // the path is in the drop box named after the login
};

// Whether the account may enter the folder the elements name: everyone may list a "drop
// boxes" folder, each folder in it belongs to the login of its name (and to holders of
// ModifyAccount), and a "drop box" needs ViewDropBoxes.
ItemAccess checkItemAccess(const Account& account, const ItemPath& elements);

// Whether uploads may go into the folder the elements name, whatever the account's bits.
bool isUploadFolder(const ItemPath& elements);

// The folder names, from the files root down, of the place localPath really is once every link
// on the way is followed: the folder itself, or the folder that holds a file. A place outside
// the root is named by its whole path. None when localPath names nothing.
std::optional<ItemPath> realLocation(const std::string& root, const std::string& localPath);

// The folder names of realPath (a path without links, such as realpath gives) from realRoot
// (likewise) down; a path outside realRoot is named by all its names.
ItemPath placeBelow(std::string_view realRoot, std::string_view realPath);

// Whether the account may enter the place localPath really is (checkItemAccess of its
// realLocation below the account's files root), so that no link, whatever its name, opens a
// drop box to someone the names would keep out. True when localPath names nothing: the caller
// reports that on its own.
bool mayEnterRealLocation(const Account& account, const std::string& localPath);

// checkItemAccess of the folder path, with name appended when given, refused as well when the
// folder the path resolves to really lies where the account may not enter. A path that does
// not resolve is judged by its names (the caller's own resolution then fails).
ItemAccess checkPathAccess(const Account& account, const ItemPath& folder,
                           const std::string* name = nullptr);

// Where the folder path of an upload request leads for this account. The path is followed
// element by element and no further than the first folder the account may not enter (by its
// name or by where it really is), so nothing the answer depends on lies inside such a folder.
struct UploadDestination {
    // The upload-folder rule of the place the path really leads to (of the rest of the path by
    // its names where it does not resolve).
    bool uploadFolder = false;
    // The resolved folder; none when the path does not resolve or goes on past a folder the
    // account may not enter.
    std::optional<std::string> folder;
    // The account may not enter the folder (a drop box it may not view): its content must not
    // show in any answer.
    bool blind = false;
};
UploadDestination uploadDestination(const Account& account, const ItemPath& elements);

// Appends one FieldFileListEntry per visible item of the folder (names beginning with "."
// are hidden, and so are links to nothing other than aliases), in the order the file system
// gives; at most a transaction's 65535 fields.
// Names appear as a client of form sees them (NameForm of protocol/ItemNames.h). With largeSizes
// (a session granted large files) each entry is followed by a FieldFileSize64 with the size its
// 32-bit field clamps (a folder's item count), so at most 32767 entries are listed.
void addFolderEntries(const std::string& folderPath, HLObjectList& transaction,
                      NameForm form = NameForm::Stored, bool largeSizes = false);

// Items of a folder that a listing shows (the same rule and the same cap).
uint32_t itemCount(const std::string& folderPath);

// The two 8-byte dates of an item: year, milliseconds (0), seconds since the year began, in
// local time, big-endian.
using ItemDate = std::array<uint8_t, 8>;
struct ItemDates {
    ItemDate created; // the birth time where the file system keeps one, else the change time
    ItemDate modified;
};
std::optional<ItemDates> itemDates(const std::string& localPath);
ItemDate itemDate(time_t when);

// What item information describes for folderPath + name: that item (an alias by its own link),
// or its ".hpf" partial when only that exists; none when neither exists.
struct DescribedItem {
    std::string path;
    bool ofLink = false; // an alias, described by its link, not by its target
    struct stat status;
};
std::optional<DescribedItem> describedItem(const std::string& folderPath, const std::string& name);

// Adds the item information of describedItem(folderPath, name): name, type string, type,
// creator, size for a file (with largeSizes also as FieldFileSize64), both dates; the name as a
// client of form sees it. False, adding nothing, when there is none.
bool addItemInfo(const std::string& folderPath, const std::string& name, HLObjectList& transaction,
                 NameForm form = NameForm::Stored, bool largeSizes = false);

// Who asks for an upload target, and what the other uploads hold.
struct UploadAsker {
    std::string_view login;
    bool blind = false; // the folder's content is not the asker's to see (UploadDestination)
    const PartialOwners& owners;
    // Whether a waiting or running upload will write at this path.
    std::function<bool(const std::string& path)> reserved;
};

struct UploadTarget {
    std::string path;     // folderPath + the name written, without the partial suffix
    uint64_t partialSize; // bytes of the partial file to resume after, 0 when none
    FileIdentity folder;  // the folder as the request saw it
    std::optional<FileIdentity> partial; // the partial file to resume; none: a new one is made
};
// Where an upload of name into folderPath goes. An upload never replaces an item and only
// resumes a plain partial file that the asker's login started. A name that is taken (an item,
// a partial file that is no plain file, another upload's) refuses the upload (none), and so
// does a missing folder; a partial file of another login, or of nobody known, is left alone and
// the upload goes to a new file under a free name ("name-2.ext", ...). For a blind asker every
// taken name is handled that way too, so the answer is the same whatever the folder holds.
std::optional<UploadTarget> uploadTarget(const std::string& folderPath, const std::string& name,
                                         const UploadAsker& asker);

struct FolderUploadTarget {
    std::string path;                     // folderPath + the folder name written
    FileIdentity folder;                  // folderPath's folder as the request saw it
    std::optional<FileIdentity> existing; // the folder there to add to; none: a new one is made
};
// Where a folder upload of name into folderPath goes. The name must be one a folder may have
// (no alias name, no hidden one). A folder of that name is added to; a name that is taken
// otherwise, or that an upload holds, refuses the upload (none), and so does a missing folder.
// For a blind asker every taken name goes to a new folder under a free name instead ("name-2",
// ...), so the answer is the same whatever the folder holds.
std::optional<FolderUploadTarget> folderUploadTarget(const std::string& folderPath,
                                                     const std::string& name,
                                                     const UploadAsker& asker);

struct ItemStatus {
    bool exists = false;
    bool isFolder = false;
    uint64_t size = 0;
};
// The item at localPath (a trailing "/" is ignored; links are followed).
ItemStatus itemExists(const std::string& localPath);

// The path made absolute against the current folder; an absolute path is returned unchanged.
std::string absolutePath(const std::string& path);
// One spelling for every path of the same item: the real path of the folder holding it, then
// its name (a link at the end is not followed). The absolute path when the folder is gone.
std::string canonicalItemPath(const std::string& path);

// The target of the alias at shortcutPath (a relative link is taken from its folder); none for
// anything that is not a readable symbolic link.
std::optional<std::string> resolveShortcut(const std::string& shortcutPath);
// Makes shortcutPath an alias of targetPath; false when it cannot be made (the name exists).
bool createShortcut(const std::string& shortcutPath, const std::string& targetPath);
