#pragma once

#include <string>
#include <string_view>
#include <vector>

// The operator's ban list: regular expressions (Perl syntax, case-sensitive) matched against
// the whole address of every connection and the host name found at login.
//
// The file holds one pattern a line. Lines end with CR; LF and CR LF are taken as line ends too,
// so that a file edited by hand works. Empty lines and lines beginning with "|" are skipped, and
// reading stops at the first line of 255 characters or more, which is ignored with the rest.
class BanList {
public:
    // Longest line read is one below this; a line this long ends the list.
    static constexpr size_t kMaxLineLength = 255;

    explicit BanList(std::string path = "data/ban_list.txt");
    ~BanList();
    BanList(const BanList&) = delete;
    BanList& operator=(const BanList&) = delete;

    // Reads the file again and compiles every pattern once; a missing or unreadable file gives
    // an empty list. A pattern that does not compile is skipped and reported once in the error
    // log.
    void load();
    // Whether the whole text matches one of the patterns, tried in file order. A match that
    // exceeds the regular-expression engine's complexity bound counts as no match.
    bool matches(std::string_view text) const;
    // The file's text as the operator edits it: CR LF line ends, "(.*)" shown as "*". Empty when
    // the file cannot be read.
    std::string text() const;
    // Rewrites the file from the operator's text ("*" stored as "(.*)", line ends as CR) and
    // loads it again. False when the file could not be written; file and list are then kept.
    bool setText(std::string_view text);

    const std::string& path() const noexcept { return mPath; }

private:
    struct Pattern;

    std::string mPath;
    std::vector<Pattern> mPatterns; // compiled, in file order
};
