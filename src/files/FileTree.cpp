#include "files/FileTree.h"

#include "accounts/AccessBits.h"
#include "files/FileCodes.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A transaction holds at most this many fields.
constexpr size_t kMaxListEntries = 65535;

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

void addCodeField(HLObjectList& list, uint16_t id, FourCC code) {
    uint8_t bytes[4];
    put32(bytes, code);
    list.addField(id, sizeof bytes, bytes);
}

std::string withoutTrailingSlash(const std::string& path) {
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

bool isFolderAt(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kind and size a listing shows for one item of a folder, or false to leave it out.
struct ListedItem {
    FourCC type = kUnknownCode;
    FourCC creator = kUnknownCode;
    uint64_t size = 0;
};

bool describeForListing(int folder, const std::string& folderPath, const char* name,
                        ListedItem& item) {
    if (isAliasName(name)) {
        struct stat own {};
        if (::fstatat(folder, name, &own, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        item.size = static_cast<uint64_t>(own.st_size);
        item.type = kAliasType;
        item.creator = creatorCodeForType(typeCodeForName(name));
        struct stat target {};
        auto targetPath = resolveShortcut(folderPath + name);
        if (!targetPath || ::stat(targetPath->c_str(), &target) != 0)
            return true; // an alias of a missing target keeps its own size
        if (S_ISDIR(target.st_mode)) {
            item.type = kFolderType;
            item.creator = 0;
            item.size = itemCount(*targetPath + "/");
        } else {
            item.size = static_cast<uint64_t>(target.st_size);
        }
        return true;
    }
    struct stat st {};
    if (::fstatat(folder, name, &st, 0) != 0)
        return false; // a link to nothing names nothing a client could use
    if (S_ISDIR(st.st_mode)) {
        item.type = kFolderType;
        item.creator = 0;
        item.size = itemCount(folderPath + name + "/");
    } else {
        item.type = typeCodeForName(name);
        item.creator = creatorCodeForType(item.type);
        item.size = static_cast<uint64_t>(st.st_size);
    }
    return true;
}

// Day of the year counted from 0, with the Gregorian month lengths.
ItemDate dateBytes(const struct tm& local) {
    ItemDate date{};
    uint32_t year = static_cast<uint32_t>(local.tm_year + 1900);
    uint32_t seconds =
        ((static_cast<uint32_t>(local.tm_yday) * 1440 + static_cast<uint32_t>(local.tm_hour) * 60 +
          static_cast<uint32_t>(local.tm_min)) *
         60) +
        static_cast<uint32_t>(local.tm_sec);
    date[0] = static_cast<uint8_t>(year >> 8);
    date[1] = static_cast<uint8_t>(year);
    put32(date.data() + 4, seconds);
    return date;
}

} // namespace

uint32_t wireSize(uint64_t bytes) {
    return bytes >= kSizeTooLarge ? kSizeTooLarge : static_cast<uint32_t>(bytes);
}

bool nameContains(std::string_view name, std::string_view word) {
    // ASCII only, whatever the locale: other bytes may be parts of multi-byte characters.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t start = 0; start + word.size() <= name.size(); ++start) {
        size_t i = 0;
        while (i < word.size() && lower(name[start + i]) == lower(word[i]))
            ++i;
        if (i == word.size())
            return true;
    }
    return false;
}

bool isAliasName(std::string_view name) {
    auto extension = extensionOf(name);
    return extension && *extension == "lnk";
}

std::optional<std::string> resolveItemPath(const std::string& root, const ItemPath& elements,
                                           bool strict) {
    for (const std::string& element : elements) {
        if (!isValidPathElement(element)) {
            if (strict)
                return std::nullopt;
            return root;
        }
    }
    std::string local = root;
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        // A file in the middle of a path names nothing: its name must not run on into the
        // next element's ("a.txt" then "b" is not "a.txtb").
        if (!local.empty() && local.back() != '/')
            return std::nullopt;
        if (isAliasName(element)) {
            if (auto target = resolveShortcut(local + element))
                local = *target;
            else if (strict)
                return std::nullopt;
        } else {
            local += element;
        }
        struct stat st {};
        if (::stat(local.c_str(), &st) != 0)
            return std::nullopt;
        if (S_ISDIR(st.st_mode) && local.back() != '/')
            local += '/';
    }
    return local;
}

ItemAccess checkItemAccess(const Account& account, const ItemPath& elements) {
    ItemAccess access;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (nameContains(elements[i], "drop boxes")) {
            if (i + 1 == elements.size()) {
                access.atDropBoxParent = true;
                return access;
            }
            if (elements[i + 1] == account.login) {
                access.inOwnDropBox = true;
                return access;
            }
            access.allowed = account.access.has(ModifyAccount);
            return access;
        }
        if (nameContains(elements[i], "drop box")) {
            access.allowed = account.access.has(ViewDropBoxes);
            return access;
        }
    }
    return access;
}

bool isUploadFolder(const ItemPath& elements) {
    for (size_t i = 0; i < elements.size(); ++i) {
        if (nameContains(elements[i], "drop boxes"))
            return i + 1 < elements.size();
        if (nameContains(elements[i], "drop box") || nameContains(elements[i], "upload"))
            return true;
    }
    return false;
}

void addFolderEntries(const std::string& folderPath, HLObjectList& transaction) {
    DIR* folder = ::opendir(folderPath.c_str());
    if (!folder)
        return;
    const int handle = ::dirfd(folder);
    std::vector<uint8_t> entry;
    size_t listed = 0;
    while (listed < kMaxListEntries) {
        errno = 0;
        const dirent* item = ::readdir(folder);
        if (!item)
            break; // the end, or an error: what was gathered is the listing
        const char* name = item->d_name;
        if (name[0] == '.')
            continue;
        ListedItem listedItem;
        if (!describeForListing(handle, folderPath, name, listedItem))
            continue;
        const size_t nameLength = std::strlen(name);
        entry.assign(20 + nameLength, 0);
        put32(entry.data(), listedItem.type);
        put32(entry.data() + 4, listedItem.creator);
        put32(entry.data() + 8, wireSize(listedItem.size));
        entry[18] = static_cast<uint8_t>(nameLength >> 8);
        entry[19] = static_cast<uint8_t>(nameLength);
        std::memcpy(entry.data() + 20, name, nameLength);
        transaction.addField(FieldFileListEntry, entry.size(), entry.data());
        ++listed;
    }
    ::closedir(folder);
}

uint32_t itemCount(const std::string& folderPath) {
    DIR* folder = ::opendir(folderPath.c_str());
    if (!folder)
        return 0;
    uint32_t count = 0;
    while (const dirent* item = ::readdir(folder))
        if (item->d_name[0] != '.')
            ++count;
    ::closedir(folder);
    return count;
}

ItemDate itemDate(time_t when) {
    struct tm local {};
    if (!::localtime_r(&when, &local))
        local = tm{};
    return dateBytes(local);
}

std::optional<ItemDates> itemDates(const std::string& localPath) {
    std::string path = withoutTrailingSlash(localPath);
    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // An alias is described by its link, anything else by what it names.
    int flags = isAliasName(name) ? AT_SYMLINK_NOFOLLOW : 0;
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BTIME | STATX_MTIME | STATX_CTIME, &st) != 0)
        return std::nullopt;
    const statx_timestamp& born = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    return ItemDates{itemDate(static_cast<time_t>(born.tv_sec)),
                     itemDate(static_cast<time_t>(st.stx_mtime.tv_sec))};
}

bool addItemInfo(const std::string& folderPath, const std::string& name,
                 HLObjectList& transaction) {
    std::string path = folderPath + name;
    auto status = [](const std::string& p, bool ofLink, struct stat& st) {
        return (ofLink ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st)) == 0;
    };
    struct stat st {};
    if (!status(path, isAliasName(name), st)) {
        path += kPartialSuffix;
        if (!status(path, false, st))
            return false;
    }
    auto dates = itemDates(path);
    if (!dates)
        return false;
    transaction.addTextField(FieldFileName, name);
    if (S_ISDIR(st.st_mode)) {
        addCodeField(transaction, FieldFileTypeString, kFolderType);
        addCodeField(transaction, FieldFileTypeCode, kFolderType);
        addCodeField(transaction, FieldFileCreatorCode, 0);
    } else {
        FourCC type = typeCodeForName(path);
        addCodeField(transaction, FieldFileTypeString, type);
        addCodeField(transaction, FieldFileTypeCode, type);
        addCodeField(transaction, FieldFileCreatorCode, creatorCodeForType(type));
        transaction.addIntField(FieldFileSize, wireSize(static_cast<uint64_t>(st.st_size)), 4);
    }
    transaction.addField(FieldFileCreateDate, dates->created.size(), dates->created.data());
    transaction.addField(FieldFileModifyDate, dates->modified.size(), dates->modified.data());
    return true;
}

std::optional<UploadTarget> uploadTarget(const std::string& folderPath, const std::string& name) {
    if (!isValidPathElement(name) || !isFolderAt(folderPath))
        return std::nullopt;
    UploadTarget target{folderPath + name, 0};
    struct stat st {};
    // A link counts as an item even when its target is gone: it is never replaced.
    if (::lstat(target.path.c_str(), &st) == 0)
        return std::nullopt;
    std::string partial = target.path + std::string(kPartialSuffix);
    if (::lstat(partial.c_str(), &st) == 0) {
        // Only a plain file is resumed: anything else would be written through.
        if (!S_ISREG(st.st_mode))
            return std::nullopt;
        target.partialSize = static_cast<uint64_t>(st.st_size);
    }
    return target;
}

ItemStatus itemExists(const std::string& localPath) {
    ItemStatus status;
    struct stat st {};
    if (::stat(withoutTrailingSlash(localPath).c_str(), &st) != 0)
        return status;
    status.exists = true;
    status.isFolder = S_ISDIR(st.st_mode);
    status.size = static_cast<uint64_t>(st.st_size);
    return status;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char current[PATH_MAX];
    if (!::getcwd(current, sizeof current))
        return path;
    return std::string(current) + "/" + path;
}

std::optional<std::string> resolveShortcut(const std::string& shortcutPath) {
    std::string path = withoutTrailingSlash(shortcutPath);
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return std::nullopt;
    std::string text(target, static_cast<size_t>(n));
    if (text[0] == '/')
        return text;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? text : path.substr(0, slash + 1) + text;
}

bool createShortcut(const std::string& shortcutPath, const std::string& targetPath) {
    return ::symlink(targetPath.c_str(), shortcutPath.c_str()) == 0;
}
