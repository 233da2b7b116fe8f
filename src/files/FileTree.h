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

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HLObjectList;

// Folder names from the files root down, as a client names a folder.
using ItemPath = std::vector<std::string>;

// Partial uploads are stored under the item's name with this suffix.
constexpr std::string_view kPartialSuffix = ".hpf";

// 32-bit size fields carry this for items of 4 GiB or more, never a size cut modulo 2^32.
constexpr uint32_t kSizeTooLarge = 0xFFFFFFFF;
uint32_t wireSize(uint64_t bytes);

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

// Appends one FieldFileListEntry per visible item of the folder (names beginning with "."
// are hidden), in the order the file system gives; at most a transaction's 65535 fields.
void addFolderEntries(const std::string& folderPath, HLObjectList& transaction);

// Items of a folder that a listing shows.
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

// Adds the item information of folderPath + name (its ".hpf" partial when only that exists):
// name, type string, type, creator, size for a file, both dates. An alias is described by
// its link. False, adding nothing, when neither exists.
bool addItemInfo(const std::string& folderPath, const std::string& name, HLObjectList& transaction);

struct UploadTarget {
    std::string path;     // folderPath + name, without the partial suffix
    uint64_t partialSize; // bytes of the partial file to resume after, 0 when none
};
// Where an upload of name into folderPath goes; none when the folder is missing, the name is
// taken or its partial file is a folder: an upload never replaces an item.
std::optional<UploadTarget> uploadTarget(const std::string& folderPath, const std::string& name);

struct ItemStatus {
    bool exists = false;
    bool isFolder = false;
    uint64_t size = 0;
};
// The item at localPath (a trailing "/" is ignored; links are followed).
ItemStatus itemExists(const std::string& localPath);

// The path made absolute against the current folder; an absolute path is returned unchanged.
std::string absolutePath(const std::string& path);

// The target of the alias at shortcutPath (a relative link is taken from its folder); none for
// anything that is not a readable symbolic link.
std::optional<std::string> resolveShortcut(const std::string& shortcutPath);
// Makes shortcutPath an alias of targetPath; false when it cannot be made (the name exists).
bool createShortcut(const std::string& shortcutPath, const std::string& targetPath);
