// The `/find` name match against a plain dynamic-programming match over the same characters,
// and within a bounded cost whatever the pattern; every input is matched as CP932 and as UTF-8.
//
// Input: name length (one byte), the name, then the pattern. Names are at most 255 bytes, as a
// file system holds them; a pattern is at most a chat line and the two stars around it.
#include "chat/ChatLine.h"
#include "commands/FindPattern.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

// CP932: a lead byte and a trail byte make one character; any other byte is one alone.
// UTF-8: a lead byte with all its continuation bytes; any other byte is one alone.
size_t utf8Length(std::string_view text, size_t i) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (i + length > text.size())
        return 1;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return length;
}

std::vector<std::string_view> characters(std::string_view text, PatternText form) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < text.size();) {
        if (form == PatternText::Utf8) {
            out.push_back(text.substr(i, utf8Length(text, i)));
            i += out.back().size();
            continue;
        }
        const auto lead = static_cast<uint8_t>(text[i]);
        const auto trail = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0;
        const bool pair = ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) &&
                          ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC));
        out.push_back(text.substr(i, pair ? 2 : 1));
        i += out.back().size();
    }
    return out;
}

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// One pattern character against one name character. A lone lead byte (a text cut inside a
// character) stands for any character it begins.
bool same(std::string_view pattern, std::string_view name) {
    if (pattern.size() >= 2)
        return pattern == name;
    return pattern == "?" || folded(pattern[0]) == folded(name[0]);
}

bool referenceMatch(std::string_view name, std::string_view pattern, PatternText form) {
    const auto n = characters(name, form);
    const auto p = characters(pattern, form);
    // row[j]: the first i name characters match the first j pattern characters.
    std::vector<char> row(p.size() + 1, 0), next(p.size() + 1, 0);
    row[0] = 1;
    for (size_t j = 1; j <= p.size(); ++j)
        row[j] = row[j - 1] && p[j - 1] == "*";
    for (size_t i = 1; i <= n.size(); ++i) {
        next[0] = 0;
        for (size_t j = 1; j <= p.size(); ++j) {
            next[j] = p[j - 1] == "*" ? (row[j] || next[j - 1])
                                      : (row[j - 1] && same(p[j - 1], n[i - 1]));
        }
        row.swap(next);
    }
    return row[p.size()];
}

double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view name = input.substr(0, data[0]);
    const std::string_view pattern = input.substr(name.size(), kMaxChatText + 2);

    for (PatternText form : {PatternText::Cp932, PatternText::Utf8}) {
        const double start = cpuSeconds();
        const bool matches = matchesFindPattern(name, pattern, form);
        // Quadratic in the name at worst, microseconds at these sizes; a matcher that tries
        // every way to split the name among the stars would take years here.
        if (cpuSeconds() - start > 1.0)
            __builtin_trap();
        if (matches != referenceMatch(name, pattern, form))
            __builtin_trap();
    }
    return 0;
}
