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
// Nothing here takes a lock: the caller holds the server lock around every call, since two
// transfers of one user share the credit file (the last write wins).
#pragma once

#include <cstdint>
#include <map>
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

// What one download may still take. The worker keeps it; RatioStore updates it.
struct DownloadAllowance {
    static constexpr uint64_t kUnlimited = UINT64_MAX;
    uint64_t bytes = kUnlimited; // bytes that may still leave before the file's last chunk
    int32_t factor = -1;         // the login's factor when the download began; -1 unlimited
    bool exhausted = false;      // a charge failed: the credit is 0 and stays so

    bool limited() const { return bytes != kUnlimited; }
};

// The ratio operations of the transfer workers and the ratio command, over one rate table and
// the accounts folder. Only used while ratios are switched on.
class RatioStore {
public:
    RatioStore(RateTable table, std::string accountDirPath)
        : mTable(std::move(table)), mAccountDirPath(std::move(accountDirPath)) {}

    int32_t rateFactor(std::string_view login) const { return mTable.rateFactor(login); }
    CreditRead readCredit(std::string_view login) const;
    // Stores credit for a limited login; an unlimited login's file is left alone (true).
    bool writeCredit(std::string_view login, uint64_t credit) const;

    // The allowance of a download starting now: unlimited for a login without a factor,
    // factor x credit for a limited one (a product past 64 bits stays just below unlimited).
    // None when a limited login has no readable credit: the user is disconnected with the
    // ratio notice and the download does not start.
    std::optional<DownloadAllowance> beginDownload(std::string_view login) const;

    // Charges a chunk of n bytes that has just been sent. A chunk that reaches the file's end
    // (endReached) is free, so is any chunk of an unlimited download. Returns false when the
    // allowance cannot pay for it: the credit file is then set to 0, the allowance marked
    // exhausted, and the caller disconnects the user with the ratio notice.
    bool chargeChunk(DownloadAllowance& allowance, std::string_view login, uint32_t n,
                     bool endReached) const;

    // At the end of a download, complete or not: stores what is left of a limited allowance as
    // credit (allowance / factor, rounded down), unless it ran out or reached exactly 0 (the
    // file keeps its credit then) or the login is no longer limited.
    void endDownload(const DownloadAllowance& allowance, std::string_view login) const;

    // After a completed upload: fileSize is the count of data-fork bytes that upload received
    // on its own connection (for a resumed upload only the rest it brought, never the whole
    // file). A limited login's credit grows by that many, from 0 when it had none.
    void creditUpload(std::string_view login, uint64_t fileSize) const;

private:
    RateTable mTable;
    std::string mAccountDirPath;
};
