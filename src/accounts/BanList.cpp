/*
 * Turns the ban file into compiled patterns, tests texts against them, and converts between the
 * stored and the edited form of the file. Only load fills the pattern list and matches looks at
 * nothing else, so a change made to the file by hand has no effect until load runs again. text and
 * setText work on the whole file, comment lines included.
 */
#include "accounts/BanList.h"

#include "storage/AtomicFile.h"
#include "storage/Log.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

// Defined here so that the header needs no Boost; source is kept for the log line in matches.
struct BanList::Pattern {
    std::string source;
    boost::regex regex;
    // Set once a match against this pattern ran into the complexity bound, so that texts a
    // client chooses (host names) cannot flood the error log.
    mutable bool boundReported = false;
};

namespace {

constexpr std::string_view kAnyText = "(.*)";

// The pattern lines of the file's bytes, comments and empty lines left out.
std::vector<std::string> patternLines(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", pos);
        size_t stop = end == std::string_view::npos ? bytes.size() : end;
        std::string_view line = bytes.substr(pos, stop - pos);
        // Tested before the "|" check, so an overlong comment line ends the list too.
        if (line.size() >= BanList::kMaxLineLength)
            break;
        if (!line.empty() && line.front() != '|')
            lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
        if (bytes[end] == '\r' && pos < bytes.size() && bytes[pos] == '\n')
            ++pos;
    }
    return lines;
}

} // namespace

BanList::BanList(std::string path) : mPath(std::move(path)) {}

// Defined where Pattern is complete, which destroying the vector needs.
BanList::~BanList() = default;

void BanList::load() {
    mPatterns.clear();
    std::string bytes;
    if (!readWholeFile(mPath, bytes))
        return;
    for (std::string& line : patternLines(bytes)) {
        try {
            boost::regex regex(line, boost::regex::perl);
            // The line is moved only after it has compiled, so the handler below can still log it.
            mPatterns.push_back(Pattern{std::move(line), std::move(regex)});
        } catch (const boost::regex_error&) {
            logError("BanList", __LINE__, "invalid ban pattern skipped: %s", line.c_str());
        }
    }
}

bool BanList::matches(std::string_view text) const {
    for (const Pattern& pattern : mPatterns) {
        try {
            // regex_match must cover the whole text: "ab" does not match "abc", but "ab(.*)" does.
            if (boost::regex_match(text.begin(), text.end(), pattern.regex))
                return true;
        } catch (const std::runtime_error&) {
            // Boost gives up on a match that backtracks without bound; that is no match.
            if (!pattern.boundReported) {
                pattern.boundReported = true;
                logError("BanList", __LINE__, "ban pattern too complex to match: %s",
                         pattern.source.c_str());
            }
        }
    }
    return false;
}

std::string BanList::text() const {
    std::string bytes;
    if (!readWholeFile(mPath, bytes))
        return {};
    std::string shown;
    shown.reserve(bytes.size() + bytes.size() / 8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            shown += "\r\n";
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (bytes.compare(i, kAnyText.size(), kAnyText) == 0) {
            shown += '*';
            // Stops on the last of the four bytes; the loop's own ++i steps past it.
            i += kAnyText.size() - 1;
        } else {
            shown += c;
        }
    }
    return shown;
}

bool BanList::setText(std::string_view text) {
    std::string stored;
    stored.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '*') {
            stored += kAnyText;
        } else if (c == '\r' || c == '\n') {
            stored += '\r';
            // Without this skip, "a\r\nb" would be stored with an empty line between a and b.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            stored += c;
        }
    }
    if (!writeFileAtomically(mPath, stored)) {
        logError("BanList", __LINE__, "unable to write %s: %s", mPath.c_str(),
                 errorText(errno).c_str());
        return false;
    }
    // Reading the file back applies the same line rules as every load. True means written, not
    // that every pattern compiled.
    load();
    return true;
}
