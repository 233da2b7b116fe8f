#include "commands/FindPattern.h"

#include <cstddef>

namespace {

// Bytes of the CP932 character at i: a lead byte takes its trail byte with it. A lead byte
// followed by anything else stands alone, so that the star after a search text cut inside a
// character stays a star.
size_t cp932Length(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    if (!lead || i + 1 >= text.size())
        return 1;
    const auto t = static_cast<unsigned char>(text[i + 1]);
    return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC) ? 2 : 1;
}

// Bytes of the UTF-8 character at i: a lead byte with all its continuation bytes, else 1.
size_t utf8Length(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 1;
    if (i + length > text.size())
        return 1;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return length;
}

char foldCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

} // namespace

bool matchesFindPattern(std::string_view name, std::string_view pattern, PatternText text) {
    auto characterLength = text == PatternText::Utf8 ? utf8Length : cp932Length;
    // Greedy match with one remembered star: on a mismatch the last "*" takes one character
    // more of the name. Positions always stay on character starts.
    size_t n = 0;
    size_t p = 0;
    size_t starPattern = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const size_t patternLength = characterLength(pattern, p);
            const size_t nameLength = characterLength(name, n);
            if (patternLength == 1 && pattern[p] == '*') {
                starPattern = ++p;
                starName = n;
                continue;
            }
            const bool same =
                patternLength == 1
                    ? pattern[p] == '?' || foldCase(pattern[p]) == foldCase(name[n])
                    : nameLength == patternLength &&
                          name.substr(n, nameLength) == pattern.substr(p, patternLength);
            if (same) {
                p += patternLength;
                n += nameLength;
                continue;
            }
        }
        if (starPattern == std::string_view::npos)
            return false;
        starName += characterLength(name, starName);
        n = starName;
        p = starPattern;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}
