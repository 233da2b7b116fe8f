/*
 * Keeps an INI file in memory in three forms: the parsed entries, the raw bytes and the comments
 * that end the file. load() fills all three, the getters and setters work on the parsed entries,
 * and lineOf() rescans the raw bytes, so its answers still describe the loaded file after a set.
 * save() turns the entries back into text, adds the closing comments and hands the result to
 * writeFileAtomically(). To change a file, hold lockProfileWrites() across load, set and save.
 */
#include "config/ProfileFile.h"

#include "storage/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

// Bytes in, bytes out: no wide-character interface and no conversion library. The templates are
// instantiated here (the packaged header keeps their bodies behind SI_IMPLEMENTATION), so that
// nothing needs the packaged library and the Unicode libraries it pulls in.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {

// Lines are split at LF alone, so the CR of a CR LF line counts as blank here.
bool isCommentOrBlank(std::string_view line) {
    size_t first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos || line[first] == ';' || line[first] == '#';
}

// The comment lines after the last section or key. The parser keeps a comment only in front of
// the entry it belongs to, so these would be lost on a save.
std::string trailingComments(std::string_view bytes) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // Walks back to just after the last section or key line: for "[a]", "k=1", "; x" last goes
    // from 3 to 2, and "; x" becomes the trailer.
    size_t last = lines.size();
    while (last > 0 && isCommentOrBlank(lines[last - 1]))
        --last;
    if (last == 0) {
        // Comments only: the parser keeps the leading block as the file's comment.
        while (last < lines.size() &&
               lines[last].find_first_not_of(" \t\r") != std::string_view::npos)
            ++last;
    }
    std::string trailer;
    for (size_t i = last; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Dropping blank lines keeps the separator that save() writes before the trailer from
        // piling up with each load and save.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        trailer.append(line).append("\n");
    }
    return trailer;
}

} // namespace

struct ProfileFile::Ini {
    CSimpleIniA ini;
    std::string trailer; // comment lines that end the file
    std::string bytes;   // the file as loaded, to find the line of a key

    Ini() {
        ini.SetUnicode(false);
        ini.SetMultiKey(false);
        ini.SetMultiLine(false);
        ini.SetSpaces(false);
        ini.SetQuotes(false);
    }
};

ProfileFile::ProfileFile(std::string path)
    : mPath(std::move(path)), mIni(std::make_unique<Ini>()) {}

// Defined here because unique_ptr needs the complete Ini to delete it, and the header only
// declares that type.
ProfileFile::~ProfileFile() = default;

bool ProfileFile::load() {
    mIni = std::make_unique<Ini>();
    std::string bytes;
    if (!readWholeFile(mPath, bytes))
        return false;
    if (mIni->ini.LoadData(bytes.data(), bytes.size()) < 0) {
        // Drops whatever was parsed before the failure, so the profile is empty rather than half
        // filled.
        mIni = std::make_unique<Ini>();
        return false;
    }
    mIni->trailer = trailingComments(bytes);
    mIni->bytes = std::move(bytes);
    return true;
}

unsigned ProfileFile::lineOf(const std::string& section, const std::string& key) const {
    auto trimmed = [](std::string_view text) {
        size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            return std::string_view();
        return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    };
    // The sizes are compared first, since a view into the file has no terminator and a mere prefix
    // must not match.
    auto same = [](std::string_view a, const std::string& b) {
        return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
    };
    std::string_view bytes = mIni->bytes;
    bool inSection = false;
    unsigned found = 0;
    unsigned number = 0;
    // A key given twice takes its last value, as the parser does.
    for (size_t start = 0; start < bytes.size(); ++number) {
        size_t end = std::min(bytes.find('\n', start), bytes.size());
        std::string_view line = trimmed(bytes.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without "]" ends the current section too; keys below it match nothing until
            // the next matching header.
            inSection = close != std::string_view::npos &&
                        same(trimmed(line.substr(1, close - 1)), section);
        } else if (inSection && same(trimmed(line.substr(0, line.find('='))), key)) {
            // number counts from 0, hence the + 1. The scan goes on after a match so that a later
            // duplicate replaces it.
            found = number + 1;
        }
    }
    return found;
}

std::string ProfileFile::getString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) const {
    // The null default tells an absent key from an empty one: "key=" gives an empty string, not
    // defaultValue.
    const char* value = mIni->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? std::string(value) : defaultValue;
}

uint32_t ProfileFile::getInt(const std::string& section, const std::string& key,
                             uint32_t defaultValue) const {
    const char* value = mIni->ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return value ? parseInt(value, defaultValue) : defaultValue;
}

uint32_t ProfileFile::parseInt(const std::string& text, uint32_t defaultValue) {
    if (text.empty())
        return defaultValue;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        // Unsigned arithmetic wraps: "4294967297" gives 1, while "12ab" stops at the "a" and gives
        // 12.
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return value;
}

void ProfileFile::setString(const std::string& section, const std::string& key,
                            const std::string& value) {
    std::string line = value.substr(0, value.find_first_of("\r\n"));
    mIni->ini.SetValue(section.c_str(), key.c_str(), line.c_str());
}

void ProfileFile::setInt(const std::string& section, const std::string& key, uint32_t value) {
    setString(section, key, std::to_string(value));
}

std::vector<std::string> ProfileFile::sections() const {
    CSimpleIniA::TNamesDepend names;
    mIni->ini.GetAllSections(names);
    // The names arrive sorted by name; LoadOrder restores their order in the file.
    names.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<std::string> result;
    result.reserve(names.size());
    for (const auto& name : names)
        result.emplace_back(name.pItem);
    return result;
}

bool ProfileFile::save() {
    std::string bytes;
    if (mIni->ini.Save(bytes) < 0) {
        errno = ENOMEM;
        return false;
    }
    if (!mIni->trailer.empty())
        bytes.append("\n").append(mIni->trailer);
    mode_t mode = 0600;
    struct stat st {};
    // A failed stat or a path that is not a regular file leaves the mode at 0600.
    if (::stat(mPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    return writeFileAtomically(mPath, bytes, mode);
}

// The lock lasts as long as the returned object, so keep it in a named variable. The mutex is not
// recursive: a thread already holding it must not call this again.
std::unique_lock<std::mutex> lockProfileWrites() {
    static std::mutex writes;
    return std::unique_lock(writes);
}
