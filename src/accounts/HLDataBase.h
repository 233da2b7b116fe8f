#pragma once

#include "accounts/Account.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The settings the account store reads at every call; the owner keeps them alive and current.
struct AccountStoreSettings {
    std::string accountDirPath;     // accounts folder; a missing trailing "/" is supplied
    std::string filesPath;          // shared file root for accounts without a "files" folder
    std::string adminPassword;      // given to the default "admin" account; empty: random
    std::string adminPasswordFile;  // where a random admin password is kept for the operator
    std::string newsPath;           // the message board's file
    uint32_t maxNewsSize = 1048576; // bytes the message board keeps
    mode_t filePermissions = 0644;  // mode of a new news file; UserData gets it less "others"
};

// What a write to the account store came to.
enum class StoreResult {
    Written, // the UserData file was written
    Refused, // the login may not name a new account, or the path would be too long
    Missing, // there is no such account to change
    Exists,  // there is such an account already; nothing was written
    Failed,  // the file could not be written; nothing changed, the error log says why
};

// One address in the ban table.
struct BanEntry {
    std::string address; // dotted address text, compared byte for byte
    std::string reason;  // may be empty
    time_t expiry = 0;   // end of the ban in seconds since the epoch; 0 means no end
};

// The account store: one folder per account under the accounts folder, holding a UserData file
// and optionally a "files" folder. Nothing is cached; every call goes to the files. It also
// holds the address ban table, which lives in memory only. Not thread-safe: callers hold the
// server lock.
class HLDataBase {
public:
    // settings must outlive the store; it is read afresh at every call.
    explicit HLDataBase(const AccountStoreSettings& settings);
    HLDataBase(const HLDataBase&) = delete;
    HLDataBase& operator=(const HLDataBase&) = delete;

    // Removes what interrupted writes left beside the message board's file and the UserData
    // files, logging how many. The owner of the board calls it before loading the board.
    void removeInterruptedWrites();

    // Creates the accounts folder (mode 0700). Only when it did not exist before are the
    // default "admin" and "guest" accounts written; a failure other than "exists" goes to the
    // error log. Without an adminPassword setting the admin account gets a random password,
    // which is written once to the server log and to adminPasswordFile (mode 0600), never
    // again.
    void initialise();

    // Reads the UserData of account.login into name, password, access, spare and filesFolder.
    // False, leaving account unchanged, when the login is refused, the file cannot be read, or
    // comparePassword is set and the stored password differs from account.password.
    bool loadAccount(Account& account, bool comparePassword) const;

    // Rewrites an existing account's name and access, and its password when withPassword is
    // set; the stored spare word is kept. Missing when the account does not load.
    StoreResult saveAccount(const Account& account, bool withPassword);

    // Makes the account's folder (mode 0700) and writes its UserData with spare 0. Nothing
    // changes unless the result is Written: the folder exists, the login is refused for new
    // accounts (isValidNewLogin), or the folder or file cannot be made.
    StoreResult createAccount(const Account& account);

    // Moves the account's folder with everything in it to the desktop trash, from where it can
    // be restored. False when the login is refused, there is no such folder or no usable trash;
    // the folder is then left where it is, never deleted for good.
    bool deleteAccount(const std::string& login);

    // Every account below the accounts folder that loads, sorted by login. Names starting with
    // "." and entries that are not folders are skipped.
    std::vector<Account> listAccounts() const;

    // Whether login may name an account folder: not empty, not "." or "..", and without "/",
    // "\" or NUL. Every operation refuses other logins before touching the file system.
    static bool isValidLogin(std::string_view login);
    // Whether login may name a new account: valid, and not beginning with "." (the account
    // list skips such folders, so the account could never be seen or managed).
    static bool isValidNewLogin(std::string_view login);

    // Bans address for durationSeconds from now (0: until the server stops). A second ban of
    // the same address replaces the first only when it ends later; a ban without end stays.
    void addBan(std::string_view address, std::string_view reason, uint32_t durationSeconds,
                time_t now);

    // Whether address has a ban that has no end or ends after now.
    bool isBanned(std::string_view address, time_t now) const;

    // The ban table in the order the addresses were first banned.
    const std::vector<BanEntry>& bans() const { return mBans; }

private:
    std::string accountDir() const;
    // The path of login's folder followed by suffix; false when the login is refused or the
    // path would be too long for the platform.
    bool accountPath(std::string_view login, std::string_view suffix, std::string& path) const;
    mode_t userDataMode() const;
    // Writes a new random admin password to the server log and to the settings' file.
    void tellAdminPassword(const std::string& password) const;

    const AccountStoreSettings& mSettings;
    std::vector<BanEntry> mBans; // never shrinks; expired entries stop counting
};
