// The name match of `/find`: wildcards over CP932 or UTF-8 characters, without regard to case.
#pragma once

#include <string_view>

// Whether name matches pattern without regard to case: "*" is any run of characters, "?" one
// character. For CP932 text, a lead byte and its trail byte are one character, and
// only single-byte letters A-Z fold. A lead byte without a trail byte after it (a text cut
// inside a character) is a character of its own that matches any character it begins.
//
// Costs at most one pass over the pattern plus one pass over the rest of the name per name
// character, whatever the pattern holds: a hostile pattern cannot make it try every split.
// How the characters of name and pattern are encoded: CP932 (the stored names, old clients) or
// UTF-8 (the names as modern clients see them), where a well-formed sequence is one character
// and any other byte one of its own.
enum class PatternText { Cp932, Utf8 };

bool matchesFindPattern(std::string_view name, std::string_view pattern,
                        PatternText text = PatternText::Cp932);
