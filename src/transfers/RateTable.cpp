/*
 * Parses the rate table and keeps each limited login's upload credit in a small file that
 * downloads draw on. A transfer calls beginDownload once, then chargeChunk before each chunk and
 * refundChunk if part of it stayed unsent; creditUpload adds to the same file. These calls first
 * copy the login's factor and path under the table lock, then do the read-change-write under that
 * login's credit lock. The file holds upload bytes, and the factor is applied only when they are
 * spent.
 */
#include "transfers/RateTable.h"

#include "storage/AtomicFile.h"
#include "storage/TextFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kLongestLine = 255;

// A token read as a C program reads a decimal number: leading white space, a sign, digits up
// to the first other byte; no digits read as 0. Saturates instead of wrapping.
int32_t decimalValue(std::string_view token) {
    size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i])))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        // Checked after each digit, so the 64-bit value never gets near its own limit, however
        // long the token is.
        if (value > std::numeric_limits<int32_t>::max())
            return negative ? std::numeric_limits<int32_t>::min()
                            : std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        size_t colon = line.find(':');
        std::string_view token = line.substr(0, colon);
        // Dropping empty tokens means ":bob::3" gives "bob" and "3", the same as "bob:3".
        if (!token.empty())
            out.push_back(token);
        if (colon == std::string_view::npos)
            break;
        line.remove_prefix(colon + 1);
    }
    return out;
}

} // namespace

RateTable RateTable::parse(std::string_view diskBytes, std::ostream* trace) {
    RateTable table;
    while (!diskBytes.empty()) {
        size_t end = diskBytes.find('\r');
        std::string_view line = diskBytes.substr(0, end);
        diskBytes.remove_prefix(end == std::string_view::npos ? diskBytes.size() : end + 1);
        // Measured before the cut at a NUL, so bytes behind a NUL count too. Entries from earlier
        // lines stay in the table.
        if (line.size() > kLongestLine)
            break;
        // The file is read line by line as C strings: a NUL ends its line.
        line = untilNul(line);
        if (line.empty() || line.front() == '|' || line.front() == '>')
            continue;
        std::vector<std::string_view> parts = tokens(line);
        if (parts.size() < 2)
            continue;
        int32_t factor = decimalValue(parts.back());
        // Stored factors are therefore positive: -1 from rateFactor can only mean "not limited",
        // and settle can divide by the factor.
        if (factor <= 0)
            continue;
        table.mFactors.insert_or_assign(std::string(parts.front()), factor);
        if (trace)
            *trace << "loginName : " << parts.front() << " rate: " << factor << '\n';
    }
    return table;
}

RateTable RateTable::load(const std::string& path, std::ostream* trace) {
    std::string bytes;
    if (!readWholeFile(path, bytes))
        return {};
    return parse(bytes, trace);
}

int32_t RateTable::rateFactor(std::string_view login) const {
    auto found = mFactors.find(login);
    return found == mFactors.end() ? -1 : found->second;
}

std::string creditFilePath(std::string_view accountDirPath, std::string_view login) {
    // Nothing is put between folder and login, so accountDirPath has to end with its own
    // separator.
    std::string path(accountDirPath);
    path += login;
    path += "/rate.config";
    return path;
}

CreditRead readCreditFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {std::nullopt, CreditError::NotFound};
    uint8_t bytes[8];
    size_t have = 0;
    // read may return fewer bytes than asked for, so it is repeated until all 8 are there. An
    // interrupted call is retried; end of file or another error ends the loop, and the short count
    // becomes CantRead.
    while (have < sizeof bytes) {
        ssize_t got = ::read(fd, bytes + have, sizeof bytes - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    if (have < sizeof bytes)
        return {std::nullopt, CreditError::CantRead};
    uint64_t credit = 0;
    // Starts at the most significant byte, the last one in the file: 01 02 followed by six zeros
    // gives 0x0201, which is 513.
    for (int i = 7; i >= 0; --i)
        credit = credit << 8 | bytes[i];
    return {credit, CreditError::None};
}

bool writeCreditFile(const std::string& path, uint64_t credit) {
    char bytes[8];
    // Writes the lowest byte first whatever the machine's byte order, matching the loop in
    // readCreditFile.
    for (char& byte : bytes) {
        byte = static_cast<char>(credit & 0xFF);
        credit >>= 8;
    }
    return writeFileAtomically(path, std::string_view(bytes, sizeof bytes));
}

// ---- RatioStore ----

void RatioStore::reload(RateTable table, std::string accountDirPath) {
    std::scoped_lock lock(mTableLock);
    mTable = std::move(table);
    mAccountDirPath = std::move(accountDirPath);
}

int32_t RatioStore::rateFactor(std::string_view login) const {
    std::scoped_lock lock(mTableLock);
    return mTable.rateFactor(login);
}

RatioStore::Limit RatioStore::limitOf(std::string_view login) const {
    // Factor and folder are taken under one lock, so a reload cannot pair an old factor with a new
    // path. The path stays empty for an unlimited login.
    std::scoped_lock lock(mTableLock);
    Limit limit;
    limit.factor = mTable.rateFactor(login);
    if (limit.factor != -1)
        limit.path = creditFilePath(mAccountDirPath, login);
    return limit;
}

std::mutex& RatioStore::creditLock(const std::string& path) const {
    // One entry per limited login that moved credit: no more than the table has named.
    std::scoped_lock lock(mCreditLocksLock);
    // The mutex sits behind a pointer and entries are never erased, so the returned reference
    // outlives the map lock. Callers lock it after that lock is released, and file access for one
    // login does not hold up the others.
    std::unique_ptr<std::mutex>& entry = mCreditLocks[path];
    if (!entry)
        entry = std::make_unique<std::mutex>();
    return *entry;
}

CreditRead RatioStore::readCredit(std::string_view login) const {
    std::string path;
    {
        // The lock covers only the copy of the path, so a slow disk does not block users of the
        // table.
        std::scoped_lock lock(mTableLock);
        path = creditFilePath(mAccountDirPath, login);
    }
    return readCreditFile(path);
}

bool RatioStore::writeCredit(std::string_view login, uint64_t credit) const {
    Limit limit = limitOf(login);
    if (limit.factor == -1)
        return true;
    std::scoped_lock lock(creditLock(limit.path));
    return writeCreditFile(limit.path, credit);
}

std::optional<DownloadAllowance> RatioStore::beginDownload(std::string_view login) const {
    DownloadAllowance allowance;
    Limit limit = limitOf(login);
    if (limit.factor == -1)
        return allowance;
    // Only readability matters here: a stored credit of 0 passes, and the first chunk that has to
    // be paid for is what fails.
    if (!readCreditFile(limit.path).credit)
        return std::nullopt;
    allowance.limitedLogin = true;
    return allowance;
}

bool RatioStore::settle(DownloadAllowance& allowance, const Limit& limit, uint64_t add,
                        uint64_t take) const {
    std::scoped_lock lock(creditLock(limit.path));
    if (!allowance.exhausted) {
        std::optional<uint64_t> credit = readCreditFile(limit.path).credit;
        // An unreadable file fails a charge, but a refund (take 0) counts it as 0 and can create
        // it.
        if (credit || take == 0) {
            // In 128 bits: factor x credit plus what comes back never wraps.
            const auto factor = static_cast<unsigned __int128>(limit.factor);
            const unsigned __int128 balance = factor * credit.value_or(0) + allowance.prepaid + add;
            if (balance >= take) {
                // With factor 3, credit 100, prepaid 2 and take 51, the balance is 302 and 251 is
                // left: 83 is stored and 2 stays in prepaid. The next call starts from 83 x 3 + 2
                // = 251, so rounding loses nothing.
                const unsigned __int128 left = balance - take;
                const unsigned __int128 whole = left / factor;
                const uint64_t stored =
                    whole > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(whole);
                // prepaid changes only once the file is written, so file and allowance stay in
                // step. A failed write makes a charge fail as if the credit were short.
                if (writeCreditFile(limit.path, stored)) {
                    allowance.prepaid = static_cast<uint32_t>(left % factor);
                    return true;
                }
            }
        }
    }
    if (take > 0) {
        // Still under the lock: the zero replaces the balance just read, never a later one.
        allowance.exhausted = true;
        allowance.prepaid = 0;
        writeCreditFile(limit.path, 0);
    }
    return false;
}

bool RatioStore::chargeChunk(DownloadAllowance& allowance, std::string_view login, uint32_t n,
                             bool reachesEnd) const {
    // Cleared first, so a refund after a free or refused chunk gives nothing back.
    allowance.lastCharge = 0;
    // limited() was fixed when the download began, so a login that gains a factor later does not
    // affect a running download. A last chunk of 8192 bytes is free, one of 8193 is charged in
    // full.
    if (!allowance.limited() || (reachesEnd && n <= kFreeLastChunk))
        return true;
    Limit limit = limitOf(login);
    if (limit.factor == -1)
        return true;
    if (!settle(allowance, limit, 0, n))
        return false;
    allowance.lastCharge = n;
    return true;
}

void RatioStore::refundChunk(DownloadAllowance& allowance, std::string_view login,
                             uint32_t unsent) const {
    const uint32_t back = std::min(unsent, allowance.lastCharge);
    // Cleared before the refund, so a second call for the same chunk returns nothing.
    allowance.lastCharge = 0;
    Limit limit = limitOf(login);
    if (back == 0 || limit.factor == -1)
        return;
    settle(allowance, limit, back, 0);
}

void RatioStore::creditUpload(std::string_view login, uint64_t bytes) const {
    Limit limit = limitOf(login);
    if (limit.factor == -1)
        return;
    // Held from the read to the write, so a chunk charged at the same moment cannot be overwritten
    // with an old balance.
    std::scoped_lock lock(creditLock(limit.path));
    const uint64_t credit = readCreditFile(limit.path).credit.value_or(0);
    // Tests the room left before adding, so the sum stops at the maximum instead of wrapping to a
    // small credit.
    const uint64_t sum = credit > UINT64_MAX - bytes ? UINT64_MAX : credit + bytes;
    writeCreditFile(limit.path, sum);
}
