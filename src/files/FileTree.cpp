#include "files/FileTree.h"

#include "accounts/AccessBits.h"
#include "files/FileCodes.h"
#include "files/PartialOwners.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/SizeFields.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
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

// The kind and size a listing shows for one item of a folder, or false to leave it out.
struct ListedItem {
    FourCC type = kUnknownCode;
    FourCC creator = kUnknownCode;
    uint64_t size = 0;
};

// The status a listing describes the item name of the open folder by, or none when a listing
// leaves it out: hidden names, and links to nothing other than aliases (an alias is shown, by
// its own link, even when its target is gone).
std::optional<struct stat> listedStatus(int folder, const char* name) {
    struct stat st {};
    if (name[0] == '.' ||
        ::fstatat(folder, name, &st, isAliasName(name) ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return std::nullopt;
    return st;
}

// Whether a listing shows the entry; only a link (or an entry of unknown type) needs a look.
bool isListed(int folder, const dirent& item) {
    if (item.d_name[0] == '.')
        return false;
    return (item.d_type != DT_LNK && item.d_type != DT_UNKNOWN) ||
           listedStatus(folder, item.d_name).has_value();
}

ListedItem describeForListing(const std::string& folderPath, const char* name,
                              const struct stat& st) {
    ListedItem item;
    if (isAliasName(name)) {
        item.size = static_cast<uint64_t>(st.st_size);
        item.type = kAliasType;
        item.creator = creatorCodeForType(typeCodeForName(name));
        struct stat target {};
        auto targetPath = resolveShortcut(folderPath + name);
        if (!targetPath || ::stat(targetPath->c_str(), &target) != 0)
            return item; // an alias of a missing target keeps its own size
        if (S_ISDIR(target.st_mode)) {
            item.type = kFolderType;
            item.creator = 0;
            item.size = itemCount(*targetPath + "/");
        } else {
            item.size = static_cast<uint64_t>(target.st_size);
        }
        return item;
    }
    if (S_ISDIR(st.st_mode)) {
        item.type = kFolderType;
        item.creator = 0;
        item.size = itemCount(folderPath + name + "/");
    } else {
        item.type = typeCodeForName(name);
        item.creator = creatorCodeForType(item.type);
        item.size = static_cast<uint64_t>(st.st_size);
    }
    return item;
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

namespace {

// Moves local, a resolved folder path, on by one element; false when that names nothing.
bool resolveStep(std::string& local, const std::string& element, bool strict) {
    // A file in the middle of a path names nothing: its name must not run on into the next
    // element's ("a.txt" then "b" is not "a.txtb").
    if (!local.empty() && local.back() != '/')
        return false;
    if (isAliasName(element)) {
        if (auto target = resolveShortcut(local + element))
            local = *target;
        else if (strict)
            return false;
    } else {
        local += element;
    }
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode) && local.back() != '/')
        local += '/';
    return true;
}

std::optional<std::string> realPathOf(const std::string& path) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return std::nullopt;
    return std::string(real);
}

ItemPath splitPath(std::string_view path) {
    ItemPath elements;
    while (!path.empty()) {
        const size_t end = path.find('/');
        if (end != 0)
            elements.emplace_back(path.substr(0, end));
        if (end == std::string_view::npos)
            break;
        path.remove_prefix(end + 1);
    }
    return elements;
}

} // namespace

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
    for (const std::string& element : elements)
        if (!resolveStep(local, element, strict))
            return std::nullopt;
    return local;
}

namespace {

// The stored name in folder (a resolved folder path, or none) that a modern client's sent
// name stands for.
std::string existingStoredName(const std::optional<std::string>& folder, std::string_view sent) {
    if (folder && folder->back() == '/') {
        for (const std::string& candidate : storedNameCandidates(sent)) {
            struct stat st {};
            if (::lstat((*folder + candidate).c_str(), &st) == 0)
                return candidate;
        }
    }
    return storedName(sent);
}

} // namespace

ItemPath storedItemPath(const std::string& root, const ItemPath& sent, std::string* existing) {
    ItemPath stored;
    stored.reserve(sent.size());
    std::optional<std::string> local = root;
    for (const std::string& element : sent) {
        stored.push_back(existingStoredName(local, element));
        if (local &&
            !(isValidPathElement(stored.back()) && resolveStep(*local, stored.back(), true)))
            local.reset();
    }
    if (existing)
        *existing = existingStoredName(local, *existing);
    return stored;
}

std::optional<ItemPath> realLocation(const std::string& root, const std::string& localPath) {
    auto real = realPathOf(localPath);
    if (!real)
        return std::nullopt;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0)
        return std::nullopt;
    std::string_view place = *real;
    if (!S_ISDIR(st.st_mode))
        place = place.substr(0, place.rfind('/'));
    auto realRoot = realPathOf(root);
    if (!realRoot)
        return splitPath(place);
    return placeBelow(*realRoot, place);
}

ItemPath placeBelow(std::string_view realRoot, std::string_view realPath) {
    // Below the root only the part below it counts; a place outside it is named by its whole
    // path.
    if (realRoot == "/")
        realRoot = "";
    if (realPath.starts_with(realRoot) &&
        (realPath.size() == realRoot.size() || realPath[realRoot.size()] == '/'))
        realPath.remove_prefix(realRoot.size());
    return splitPath(realPath);
}

bool mayEnterRealLocation(const Account& account, const std::string& localPath) {
    auto place = realLocation(account.filesFolder, localPath);
    return !place || checkItemAccess(account, *place).allowed;
}

ItemAccess checkPathAccess(const Account& account, const ItemPath& folder,
                           const std::string* name) {
    ItemPath elements = folder;
    if (name)
        elements.push_back(*name);
    ItemAccess access = checkItemAccess(account, elements);
    if (access.allowed) {
        if (auto local = resolveItemPath(account.filesFolder, folder, true))
            access.allowed = mayEnterRealLocation(account, *local);
    }
    return access;
}

UploadDestination uploadDestination(const Account& account, const ItemPath& elements) {
    UploadDestination destination;
    const std::string& root = account.filesFolder;
    std::string local = root;
    ItemPath real;              // where local really is
    size_t consumed = 0;        // the elements local has followed
    bool resolved = true;       // every element resolved
    bool beyondRefusal = false; // the path goes on past a folder the account may not enter
    for (size_t i = 0; i < elements.size(); ++i) {
        const ItemPath prefix(elements.begin(), elements.begin() + static_cast<ptrdiff_t>(i + 1));
        const bool named = checkItemAccess(account, prefix).allowed;
        if (!isValidPathElement(elements[i]) || !resolveStep(local, elements[i], true)) {
            resolved = false;
            break;
        }
        consumed = i + 1;
        if (auto place = realLocation(root, local))
            real = std::move(*place);
        if (!named || !checkItemAccess(account, real).allowed) {
            // What lies further in is not the account's to learn: the rest of the path is not
            // looked at.
            destination.blind = true;
            beyondRefusal = consumed < elements.size();
            break;
        }
    }
    ItemPath judged = real;
    judged.insert(judged.end(), elements.begin() + static_cast<ptrdiff_t>(consumed),
                  elements.end());
    destination.uploadFolder = isUploadFolder(judged);
    if (resolved && !beyondRefusal)
        destination.folder = local;
    return destination;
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

void addFolderEntries(const std::string& folderPath, HLObjectList& transaction, NameForm form,
                      bool largeSizes) {
    DIR* folder = ::opendir(folderPath.c_str());
    if (!folder)
        return;
    const int handle = ::dirfd(folder);
    std::vector<uint8_t> entry;
    size_t listed = 0;
    const size_t most = largeSizes ? kMaxListEntries / 2 : kMaxListEntries;
    while (listed < most) {
        errno = 0;
        const dirent* item = ::readdir(folder);
        if (!item)
            break; // the end, or an error: what was gathered is the listing
        const char* name = item->d_name;
        auto status = listedStatus(handle, name);
        if (!status)
            continue;
        const ListedItem listedItem = describeForListing(folderPath, name, *status);
        const std::string shown = shownName(name, form);
        const size_t nameLength = shown.size();
        entry.assign(20 + nameLength, 0);
        put32(entry.data(), listedItem.type);
        put32(entry.data() + 4, listedItem.creator);
        put32(entry.data() + 8, clampedSize(listedItem.size));
        entry[18] = static_cast<uint8_t>(nameLength >> 8);
        entry[19] = static_cast<uint8_t>(nameLength);
        std::memcpy(entry.data() + 20, shown.data(), nameLength);
        transaction.addField(FieldFileListEntry, entry.size(), entry.data());
        if (largeSizes)
            addInt64Field(transaction, FieldFileSize64, listedItem.size);
        ++listed;
    }
    ::closedir(folder);
}

uint32_t itemCount(const std::string& folderPath) {
    DIR* folder = ::opendir(folderPath.c_str());
    if (!folder)
        return 0;
    const int handle = ::dirfd(folder);
    uint32_t count = 0;
    while (count < kMaxListEntries) {
        const dirent* item = ::readdir(folder);
        if (!item)
            break;
        if (isListed(handle, *item))
            ++count;
    }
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

std::optional<DescribedItem> describedItem(const std::string& folderPath, const std::string& name) {
    DescribedItem item{folderPath + name, isAliasName(name), {}};
    auto status = [&item] {
        return (item.ofLink ? ::lstat(item.path.c_str(), &item.status)
                            : ::stat(item.path.c_str(), &item.status)) == 0;
    };
    if (status())
        return item;
    item.path += kPartialSuffix;
    item.ofLink = false;
    if (status())
        return item;
    return std::nullopt;
}

bool addItemInfo(const std::string& folderPath, const std::string& name, HLObjectList& transaction,
                 NameForm form, bool largeSizes) {
    auto item = describedItem(folderPath, name);
    if (!item)
        return false;
    auto dates = itemDates(item->path);
    if (!dates)
        return false;
    const struct stat& st = item->status;
    transaction.addTextField(FieldFileName, shownName(name, form));
    if (S_ISDIR(st.st_mode)) {
        addCodeField(transaction, FieldFileTypeString, kFolderType);
        addCodeField(transaction, FieldFileTypeCode, kFolderType);
        addCodeField(transaction, FieldFileCreatorCode, 0);
    } else {
        FourCC type = typeCodeForName(item->path);
        addCodeField(transaction, FieldFileTypeString, type);
        addCodeField(transaction, FieldFileTypeCode, type);
        addCodeField(transaction, FieldFileCreatorCode, creatorCodeForType(type));
        addSizeFields(transaction, FieldFileSize, FieldFileSize64,
                      static_cast<uint64_t>(st.st_size), largeSizes);
    }
    transaction.addField(FieldFileCreateDate, dates->created.size(), dates->created.data());
    transaction.addField(FieldFileModifyDate, dates->modified.size(), dates->modified.data());
    return true;
}

namespace {

// Names tried for an upload whose own name cannot be used: "report-2.txt", "report-3.txt" and
// so on, then random ones.
constexpr unsigned kNumberedNames = 100;
constexpr unsigned kRandomNames = 16;

std::string numberedName(const std::string& name, const std::string& number) {
    auto extension = extensionOf(name);
    if (!extension)
        return name + "-" + number;
    const size_t dot = name.size() - extension->size() - 1;
    return name.substr(0, dot) + "-" + number + name.substr(dot);
}

std::string randomNumber() {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value)
        value = static_cast<uint32_t>(::time(nullptr)) ^ static_cast<uint32_t>(::getpid());
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

enum class NameUse {
    Free,    // neither the name nor its partial file exists, and no upload holds either
    Own,     // the partial file is the asker's own, to resume
    Foreign, // a plain partial file that someone else (or nobody known) started
    Taken,   // the name exists, an upload holds it, or the partial name is no plain file
};

struct NameLook {
    NameUse use = NameUse::Taken;
    uint64_t partialSize = 0;
    FileIdentity partial;
};

NameLook lookAt(int folder, const std::string& folderPath, const std::string& name,
                const UploadAsker& asker) {
    NameLook look;
    const std::string partialName = name + std::string(kPartialSuffix);
    // Asked only of names the disk leaves open, so a folder full of taken names costs no more
    // than its look-ups.
    auto held = [&] {
        return asker.reserved(folderPath + name) || asker.reserved(folderPath + partialName);
    };
    struct stat st {};
    // A link counts as an item even when its target is gone: it is never replaced.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return look;
    // Opened as the upload will open it (nothing is written now), so a file it could not
    // resume is never offered.
    const int partial =
        ::openat(folder, partialName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (partial < 0) {
        if (errno == ENOENT && !held())
            look.use = NameUse::Free;
        return look; // a link (ELOOP), a folder or anything else that cannot be written
    }
    auto identity = FileIdentity::of(partial);
    if (::fstat(partial, &st) == 0 && S_ISREG(st.st_mode) && identity && !held()) {
        look.partialSize = static_cast<uint64_t>(st.st_size);
        look.partial = *identity;
        look.use = asker.owners.ownerOf(partial) == std::string(asker.login) ? NameUse::Own
                                                                             : NameUse::Foreign;
    }
    ::close(partial);
    return look;
}

} // namespace

std::optional<UploadTarget> uploadTarget(const std::string& folderPath, const std::string& name,
                                         const UploadAsker& asker) {
    if (!isValidPathElement(name))
        return std::nullopt;
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::nullopt;
    std::optional<UploadTarget> target;
    if (auto identity = FileIdentity::of(folder)) {
        const FileIdentity folderIdentity = *identity;
        const NameLook look = lookAt(folder, folderPath, name, asker);
        if (look.use == NameUse::Free)
            target = UploadTarget{folderPath + name, 0, folderIdentity, std::nullopt};
        else if (look.use == NameUse::Own)
            target =
                UploadTarget{folderPath + name, look.partialSize, folderIdentity, look.partial};
        else if (look.use == NameUse::Foreign || asker.blind) {
            // Another's partial file is never resumed, and a blind asker learns nothing from
            // the answer: the upload goes to a new file under a free name.
            for (unsigned i = 0; !target && i < kNumberedNames + kRandomNames; ++i) {
                const std::string candidate =
                    numberedName(name, i < kNumberedNames ? std::to_string(i + 2) : randomNumber());
                if (lookAt(folder, folderPath, candidate, asker).use == NameUse::Free)
                    target = UploadTarget{folderPath + candidate, 0, folderIdentity, std::nullopt};
            }
        }
    }
    ::close(folder);
    return target;
}

std::optional<FolderUploadTarget> folderUploadTarget(const std::string& folderPath,
                                                     const std::string& name,
                                                     const UploadAsker& asker) {
    if (!isValidPathElement(name) || name[0] == '.' || isAliasName(name))
        return std::nullopt;
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::nullopt;
    std::optional<FolderUploadTarget> target;
    // Free: nothing there, and no upload holds the name or anything inside it.
    auto freeName = [&](const std::string& candidate) {
        struct stat st {};
        return ::fstatat(folder, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
               errno == ENOENT && !asker.reserved(folderPath + candidate);
    };
    if (auto identity = FileIdentity::of(folder)) {
        if (freeName(name)) {
            target = FolderUploadTarget{folderPath + name, *identity, std::nullopt};
        } else if (!asker.blind) {
            const int existing =
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (existing >= 0) {
                auto existingIdentity = FileIdentity::of(existing);
                if (existingIdentity && !asker.reserved(folderPath + name))
                    target = FolderUploadTarget{folderPath + name, *identity, existingIdentity};
                ::close(existing);
            }
        } else {
            for (unsigned i = 0; !target && i < kNumberedNames + kRandomNames; ++i) {
                const std::string candidate =
                    numberedName(name, i < kNumberedNames ? std::to_string(i + 2) : randomNumber());
                if (freeName(candidate))
                    target = FolderUploadTarget{folderPath + candidate, *identity, std::nullopt};
            }
        }
    }
    ::close(folder);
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

std::string canonicalItemPath(const std::string& path) {
    const std::string item = withoutTrailingSlash(path);
    const size_t slash = item.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : item.substr(0, slash + 1);
    auto real = realPathOf(folder);
    if (!real)
        return absolutePath(item);
    if (real->back() != '/')
        *real += '/';
    return *real + item.substr(slash == std::string::npos ? 0 : slash + 1);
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
