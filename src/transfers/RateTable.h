// Download ratios: the rate table (which logins are limited, and by what factor), the per
// account upload credit, and the allowance a limited download uses up chunk by chunk.
//
// data/rate.conf lines end with CR alone; each holds at most 255 bytes, and a longer line ends
// the reading. An empty line, one beginning with "|" (a comment) or with ">" is skipped. Any
// other line is cut at every ":" into tokens, empty ones dropped, nothing trimmed: the first
// is the login, and of the others, each read as a decimal number, the last is the factor.
// Logins match exactly, so "bob : 3" limits the login "bob " (with its space). A factor of 0
// or below, or none at all, adds nothing; a later line replaces an earlier factor.
//
// A credit file is account_dir_path + login + "/rate.config": the credit in bytes, 8 bytes,
// least significant first. It appears with the first completed upload or allowance update.
//
// The credit file is the one balance of a login: every download of it (from any session) and
// every upload credit reads, changes and writes it under that login's own lock, so no change
// is lost and no download spends a copy of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

class RateTable {
public:
    RateTable() = default;

    // The table of the file's bytes, as they are on disk (never the CR LF text the settings
    // pages edit: that would read each line's LF as the start of the next login). Each entry
    // added writes "loginName : <login> rate: <factor>" and a line feed to trace, when given.
    static RateTable parse(std::string_view diskBytes, std::ostream* trace = nullptr);

    // The table of the file at path; empty when it cannot be read (nobody is limited).
    static RateTable load(const std::string& path, std::ostream* trace = nullptr);

    // The login's factor, or -1 when the login is not limited.
    int32_t rateFactor(std::string_view login) const;

    bool empty() const { return mFactors.empty(); }

private:
    std::map<std::string, int32_t, std::less<>> mFactors;
};

std::string creditFilePath(std::string_view accountDirPath, std::string_view login);

enum class CreditError {
    None,
    NotFound, // "file not found": the file cannot be opened
    CantRead, // "can't read": it holds fewer than 8 bytes
};
struct CreditRead {
    std::optional<uint64_t> credit; // none on failure
    CreditError error = CreditError::None;
};

// The credit stored at path (its first 8 bytes).
CreditRead readCreditFile(const std::string& path);
// Replaces the file at path with the 8 bytes of credit, atomically; false with errno set when
// it cannot be written.
bool writeCreditFile(const std::string& path, uint64_t credit);

// The last chunk of a file leaves without a charge when it is at most this long; a longer one
// is charged like any other.
constexpr uint32_t kFreeLastChunk = 8192;

// What one download has paid for. The worker keeps it; RatioStore updates it.
struct DownloadAllowance {
    bool limitedLogin = false; // the login had a factor when the download began
    uint32_t prepaid = 0;      // bytes the stored credit paid beyond the charges (below factor)
    uint32_t lastCharge = 0;   // bytes the last chunkCharge took, 0 for a free chunk
    bool exhausted = false;    // a charge failed: the credit is 0 and stays so

    bool limited() const { return limitedLogin; }
};

// The ratio operations of the transfer workers and the ratio command, over one rate table and
// the accounts folder. Only used while ratios are switched on.
//
// Threads: safe from any thread, with or without the server lock. A login's lock is taken
// around its credit file's I/O only and nothing is waited for under it (no server lock, no
// network), so a caller that holds the server lock waits for a file write at most.
class RatioStore {
public:
    RatioStore(RateTable table, std::string accountDirPath)
        : mTable(std::move(table)), mAccountDirPath(std::move(accountDirPath)) {}
    RatioStore(const RatioStore&) = delete;
    RatioStore& operator=(const RatioStore&) = delete;

    // A new table and accounts folder (the configuration was loaded or saved). Downloads that
    // run on go by the new table from their next chunk on.
    void reload(RateTable table, std::string accountDirPath);

    int32_t rateFactor(std::string_view login) const;
    CreditRead readCredit(std::string_view login) const;
    // Stores credit for a limited login; an unlimited login's file is left alone (true).
    bool writeCredit(std::string_view login, uint64_t credit) const;

    // The allowance of a download starting now: unlimited for a login without a factor. None
    // when a limited login has no readable credit: the user is disconnected with the ratio
    // notice and the download does not start.
    std::optional<DownloadAllowance> beginDownload(std::string_view login) const;

    // Pays for a chunk of n bytes before it is sent; reachesEnd: it is the file's last. Free:
    // an unlimited download, a login no longer limited, a last chunk of at most
    // kFreeLastChunk bytes. Otherwise the stored credit pays: factor x credit (+ prepaid)
    // must cover n, and what is left, divided by the factor, is stored at once. Returns false
    // when it cannot pay (or the credit cannot be read or stored): the chunk must not be sent,
    // the credit file is set to 0, the allowance marked exhausted, and the caller disconnects
    // the user with the ratio notice. Nothing is written back at the end of a download.
    bool chargeChunk(DownloadAllowance& allowance, std::string_view login, uint32_t n,
                     bool reachesEnd) const;

    // Gives back the part of the last charged chunk that could not be sent (at most what
    // that chunk cost).
    void refundChunk(DownloadAllowance& allowance, std::string_view login, uint32_t unsent) const;

    // After a completed upload that received `bytes` data-fork bytes on its own connection (a
    // resumed upload only the rest it brought, never the whole file): a limited login's credit
    // grows by that much, from 0 when it had none.
    void creditUpload(std::string_view login, uint64_t bytes) const;

private:
    // A limited login's factor and credit file, read from the table under its lock.
    struct Limit {
        int32_t factor = -1;
        std::string path;
    };
    Limit limitOf(std::string_view login) const;
    // The lock of the credit file at path; it lives as long as the store.
    std::mutex& creditLock(const std::string& path) const;
    // Under the login's lock: balance = factor x stored credit + prepaid + add; takes `take`
    // from it and stores the rest. False when it cannot pay; a failed charge (take > 0) then
    // sets the credit to 0 and exhausts the allowance.
    bool settle(DownloadAllowance& allowance, const Limit& limit, uint64_t add,
                uint64_t take) const;

    mutable std::mutex mTableLock; // guards mTable and mAccountDirPath
    RateTable mTable;
    std::string mAccountDirPath;
    mutable std::mutex mCreditLocksLock; // guards mCreditLocks
    mutable std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> mCreditLocks;
};
