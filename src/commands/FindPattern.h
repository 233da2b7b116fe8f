// The name match of `/find`: wildcards over CP932 characters, without regard to case.
#pragma once

#include <string_view>

// Whether name matches pattern without regard to case: "*" is any run of characters, "?" one
// character. Characters are CP932 ones: a lead byte and its trail byte are one character, and
// only single-byte letters A-Z fold. A lead byte without a trail byte after it (a text cut
// inside a character) is a character of its own that matches any character it begins.
//
// Costs at most one pass over the pattern plus one pass over the rest of the name per name
// character, whatever the pattern holds: a hostile pattern cannot make it try every split.
bool matchesFindPattern(std::string_view name, std::string_view pattern);
