/*
 * Keeps accounts as folders on disk and address bans in memory. Operations on a login first turn
 * it into a path through accountPath, the common gate against names that would leave the accounts
 * folder and against overlong paths. loadAccount is the one reader of UserData: saveAccount uses
 * it to fetch the record it is about to change, and listAccounts to decide which folders are
 * accounts. The ban table is separate from all this and is touched only by addBan, isBanned and
 * bans.
 */
#include "accounts/HLDataBase.h"

#include "accounts/UserData.h"
#include "storage/AtomicFile.h"
#include "storage/Log.h"
#include "storage/Trash.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Account folders hold the passwords in a trivially reversible form, so only the server's own
// user may enter them.
constexpr mode_t kAccountFolderMode = 0700;

// Follows symbolic links, so a link to a folder counts as one; a path that cannot be examined does
// not.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with the mode exactly as given, whatever the umask.
bool makeFolder(const std::string& path) {
    // On failure errno is left for the callers, which tell EEXIST from real errors by it.
    if (::mkdir(path.c_str(), kAccountFolderMode) != 0)
        return false;
    ::chmod(path.c_str(), kAccountFolderMode);
    return true;
}

Account defaultAccount(const char* login, const char* name, const std::string& password,
                       std::initializer_list<uint8_t> access) {
    Account account;
    account.login = login;
    account.name = name;
    account.password = password;
    account.access = AccessBits::fromBytes(std::data(access), access.size());
    return account;
}

// Sixteen letters and digits from the kernel's random source (about 93 bits), without the
// ones that read alike (0 O, 1 l I).
std::string randomPassword() {
    // 57 characters. 256 / 57 is 4, so bytes below 228 are used and 228 to 255 are thrown away;
    // otherwise the first 28 characters would come up five times in 256 instead of four. Byte 60,
    // for example, gives 60 % 57 = 3, the letter d.
    static constexpr std::string_view kAlphabet =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    while (password.size() < 16) {
        unsigned char bytes[32];
        // An interrupted call returns -1; the loop below then does nothing and the outer loop asks
        // again.
        ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        // Only bytes below a whole multiple of the alphabet keep the letters equally likely.
        for (ssize_t i = 0; i < got && password.size() < 16; ++i)
            if (bytes[i] < 256 / kAlphabet.size() * kAlphabet.size())
                password += kAlphabet[bytes[i] % kAlphabet.size()];
    }
    return password;
}

} // namespace

HLDataBase::HLDataBase(const AccountStoreSettings& settings) : mSettings(settings) {}

std::string HLDataBase::accountDir() const {
    std::string dir = mSettings.accountDirPath;
    // An empty setting stays empty, so that paths built from it are relative to the working
    // directory rather than to "/".
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

bool HLDataBase::isValidLogin(std::string_view login) {
    // The length 3 is given explicitly because the set contains a NUL, at which a plain string
    // literal would end.
    return !login.empty() && login != "." && login != ".." &&
           login.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool HLDataBase::isValidNewLogin(std::string_view login) {
    // isValidLogin has already ruled out an empty login, so reading login[0] is in range.
    return isValidLogin(login) && login[0] != '.';
}

bool HLDataBase::accountPath(std::string_view login, std::string_view suffix,
                             std::string& path) const {
    if (!isValidLogin(login))
        return false;
    path = accountDir();
    path += login;
    path += suffix;
    // PATH_MAX counts the terminating NUL, hence "less than". An overlong path has already been
    // stored in path, so callers must not use it when the result is false.
    return path.size() < PATH_MAX;
}

mode_t HLDataBase::userDataMode() const {
    // Keeps the owner and group bits only: 0644 becomes 0640.
    return mSettings.filePermissions & 0770;
}

void HLDataBase::removeInterruptedWrites() {
    size_t removed = ::removeStaleTemporaries(mSettings.newsPath);
    std::string dir = accountDir();
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            std::string path;
            // accountPath also refuses the "." and ".." entries that readdir returns.
            if (accountPath(entry->d_name, "/UserData", path))
                removed += ::removeStaleTemporaries(path);
        }
        ::closedir(d);
    }
    if (removed > 0)
        logServer("info", "removed " + std::to_string(removed) +
                              " temporary files left by an interrupted write");
}

void HLDataBase::initialise() {
    std::string dir = accountDir();
    if (!makeFolder(dir)) {
        // An existing folder is the usual case after the first start. Returning here keeps a
        // default account that was deleted from coming back.
        if (errno != EEXIST)
            logError("HLDataBase", 114, "Error creating account directory at %s : %s", dir.c_str(),
                     errorText(errno).c_str());
        return;
    }
    // A password every copy of the program shares would open every server that kept it.
    std::string password = mSettings.adminPassword;
    const bool random = password.empty();
    if (random)
        password = randomPassword();
    StoreResult admin = createAccount(defaultAccount(
        "admin", "Administrator", password, {0xFF, 0xF3, 0xCF, 0xEF, 0xFF, 0x80, 0x00, 0x00}));
    // Told only when the account was written; otherwise the log and the file would name a password
    // that no account has.
    if (random && admin == StoreResult::Written)
        tellAdminPassword(password);
    // The bytes read from the most significant bit: 0x60 sets bits 1 and 2 (upload, download), the
    // second 0x60 bits 9 and 10 (read and send chat), 0x0C bits 20 and 21 (read and post news),
    // and 0x20 bit 26 (any name).
    createAccount(
        defaultAccount("guest", "Guest", "", {0x60, 0x60, 0x0C, 0x20, 0x00, 0x00, 0x00, 0x00}));
}

void HLDataBase::tellAdminPassword(const std::string& password) const {
    const std::string& path = mSettings.adminPasswordFile;
    // An empty path means no file is wanted and is not reported as an error. The file is mentioned
    // in the log line only when both the write and the mode change succeeded.
    bool kept = !path.empty() && writeFileAtomically(path, password + "\n", 0600) &&
                ::chmod(path.c_str(), 0600) == 0;
    if (!path.empty() && !kept)
        logError("HLDataBase", __LINE__, "unable to write %s: %s", path.c_str(),
                 errorText(errno).c_str());
    logServer("info", "the administrator account admin was created with the random password " +
                          password + (kept ? "; it is also in " + path : std::string()));
}

bool HLDataBase::loadAccount(Account& account, bool comparePassword) const {
    std::string userData;
    std::string filesFolder;
    if (!accountPath(account.login, "/UserData", userData) ||
        !accountPath(account.login, "/files", filesFolder))
        return false;
    std::string bytes;
    if (!readWholeFile(userData, bytes))
        return false;
    // Decoded into a separate record, so that a wrong password leaves the caller's account
    // untouched.
    Account stored;
    decodeUserData(bytes, stored);
    if (comparePassword && stored.password != account.password)
        return false;

    account.name = std::move(stored.name);
    account.password = std::move(stored.password);
    account.access = stored.access;
    account.spare = stored.spare;
    // A "files" folder inside the account's own folder takes precedence over the shared root. It
    // is looked up at each load, so adding or removing it takes effect at the next one.
    if (isFolder(filesFolder)) {
        account.filesFolder = filesFolder + "/";
    } else {
        account.filesFolder = mSettings.filesPath;
        if (account.filesFolder.empty() || account.filesFolder.back() != '/')
            account.filesFolder += '/';
    }
    return true;
}

StoreResult HLDataBase::saveAccount(const Account& account, bool withPassword) {
    Account stored;
    stored.login = account.login;
    std::string path;
    // Starts from the stored record, so the spare word, and the password unless withPassword is
    // set, are carried over. The password is not compared here; checking the caller's rights is
    // not part of this method.
    if (!accountPath(account.login, "/UserData", path) || !loadAccount(stored, false))
        return StoreResult::Missing;
    stored.name = account.name;
    stored.access = account.access;
    if (withPassword)
        stored.password = account.password;
    if (!writeFileAtomically(path, encodeUserData(stored), userDataMode())) {
        logError("HLDataBase", __LINE__, "Error writing account file %s : %s", path.c_str(),
                 errorText(errno).c_str());
        return StoreResult::Failed;
    }
    return StoreResult::Written;
}

StoreResult HLDataBase::createAccount(const Account& account) {
    std::string folder;
    std::string path;
    // Both paths are checked before anything is created, so a login whose UserData path would be
    // too long leaves no empty folder behind.
    if (!isValidNewLogin(account.login) || !accountPath(account.login, "/", folder) ||
        !accountPath(account.login, "/UserData", path))
        return StoreResult::Refused;
    // Making the folder is itself the test for an existing account, which leaves no gap between a
    // check and the creation.
    if (!makeFolder(folder)) {
        if (errno == EEXIST)
            return StoreResult::Exists;
        logError("HLDataBase", __LINE__, "Error creating account directory at %s : %s",
                 folder.c_str(), errorText(errno).c_str());
        return StoreResult::Failed;
    }
    Account fresh = account;
    fresh.spare = 0;
    if (writeFileAtomically(path, encodeUserData(fresh), userDataMode()))
        return StoreResult::Written;
    // Logged before the rmdir below, which could overwrite errno.
    logError("HLDataBase", __LINE__, "Error writing account file %s : %s", path.c_str(),
             errorText(errno).c_str());
    // Without its UserData the folder is no account; removing it lets a later create succeed.
    ::rmdir(folder.c_str());
    return StoreResult::Failed;
}

bool HLDataBase::deleteAccount(const std::string& login) {
    std::string folder;
    // The empty suffix names the folder itself, so UserData and any "files" folder move along with
    // it.
    if (!accountPath(login, "", folder))
        return false;
    std::string reason;
    if (moveToTrash(folder, &reason))
        return true;
    logError("HLDataBase", __LINE__, "Error moving account directory %s to the trash : %s",
             folder.c_str(), reason.c_str());
    return false;
}

std::vector<Account> HLDataBase::listAccounts() const {
    std::vector<Account> accounts;
    std::string dir = accountDir();
    if (dir.size() >= PATH_MAX)
        return accounts;
    // opendir fails on an empty name, so the working directory is opened as ".".
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return accounts;
    while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || !isFolder(dir + name))
            continue;
        Account account;
        account.login = name;
        // A folder without a readable UserData file is left out silently. The accounts returned
        // include their clear-text passwords.
        if (loadAccount(account, false))
            accounts.push_back(std::move(account));
    }
    ::closedir(d);
    // readdir promises no order.
    std::sort(accounts.begin(), accounts.end(),
              [](const Account& a, const Account& b) { return a.login < b.login; });
    return accounts;
}

void HLDataBase::addBan(std::string_view address, std::string_view reason, uint32_t durationSeconds,
                        time_t now) {
    time_t expiry = durationSeconds == 0 ? 0 : now + static_cast<time_t>(durationSeconds);
    for (BanEntry& entry : mBans) {
        if (entry.address != address)
            continue;
        // With a ban ending at 1000, a new end of 900 changes nothing, while 1500 or 0 replaces
        // both reason and end. Once the end is 0, only another ban without end gets through, and
        // it changes just the reason.
        bool replace = expiry == 0 || (entry.expiry != 0 && expiry > entry.expiry);
        if (replace) {
            entry.reason = reason;
            entry.expiry = expiry;
        }
        // Returning here keeps one entry per address, which isBanned relies on when it lets the
        // first match decide.
        return;
    }
    mBans.push_back(BanEntry{std::string(address), std::string(reason), expiry});
}

bool HLDataBase::isBanned(std::string_view address, time_t now) const {
    for (const BanEntry& entry : mBans)
        if (entry.address == address)
            return entry.expiry == 0 || now < entry.expiry;
    return false;
}
