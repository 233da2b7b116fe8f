#include "transfers/RateTable.h"

#include "storage/AtomicFile.h"
#include "storage/TextFile.h"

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
    for (int i = 7; i >= 0; --i)
        credit = credit << 8 | bytes[i];
    return {credit, CreditError::None};
}

bool writeCreditFile(const std::string& path, uint64_t credit) {
    char bytes[8];
    for (char& byte : bytes) {
        byte = static_cast<char>(credit & 0xFF);
        credit >>= 8;
    }
    return writeFileAtomically(path, std::string_view(bytes, sizeof bytes));
}

// ---- RatioStore ----

CreditRead RatioStore::readCredit(std::string_view login) const {
    return readCreditFile(creditFilePath(mAccountDirPath, login));
}

bool RatioStore::writeCredit(std::string_view login, uint64_t credit) const {
    if (rateFactor(login) == -1)
        return true;
    return writeCreditFile(creditFilePath(mAccountDirPath, login), credit);
}

std::optional<DownloadAllowance> RatioStore::beginDownload(std::string_view login) const {
    DownloadAllowance allowance;
    allowance.factor = rateFactor(login);
    if (allowance.factor == -1)
        return allowance;
    CreditRead read = readCredit(login);
    if (!read.credit)
        return std::nullopt;
    const auto factor = static_cast<uint64_t>(allowance.factor);
    const uint64_t credit = *read.credit;
    allowance.bytes = credit > (DownloadAllowance::kUnlimited - 1) / factor
                          ? DownloadAllowance::kUnlimited - 1
                          : credit * factor;
    return allowance;
}

bool RatioStore::chargeChunk(DownloadAllowance& allowance, std::string_view login, uint32_t n,
                             bool endReached) const {
    if (endReached || !allowance.limited())
        return true;
    if (allowance.exhausted || allowance.bytes < n) {
        allowance.exhausted = true;
        writeCredit(login, 0);
        return false;
    }
    allowance.bytes -= n;
    return true;
}

void RatioStore::endDownload(const DownloadAllowance& allowance, std::string_view login) const {
    // After a failed charge the file already holds 0; writing the untouched remainder back
    // would hand the user its credit again.
    if (allowance.exhausted || !allowance.limited() || allowance.bytes == 0)
        return;
    if (rateFactor(login) <= 0 || allowance.factor <= 0)
        return;
    // The allowance was counted in the factor the download began with.
    writeCredit(login, allowance.bytes / static_cast<uint64_t>(allowance.factor));
}

void RatioStore::creditUpload(std::string_view login, uint64_t fileSize) const {
    if (rateFactor(login) == -1)
        return;
    const uint64_t credit = readCredit(login).credit.value_or(0);
    const uint64_t sum = credit > UINT64_MAX - fileSize ? UINT64_MAX : credit + fileSize;
    writeCredit(login, sum);
}
