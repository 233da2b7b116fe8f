#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A chat line as it goes out in FieldData, and how many lines it shows.
struct FormattedLine {
    std::string text;
    unsigned lines = 1;
};

// The longest text a chat line carries; longer ones are cut.
constexpr size_t kMaxChatText = 2048;
// A message of this many lines or more is a flood.
constexpr unsigned kMaxChatLines = 10;

// Formats text from the sender called name: options 1 is an action line (" *** name text"),
// anything else a normal line (the name right-aligned in 11 bytes). Every CR in text starts
// a new line with the same prefix. The result is cut at 2109 bytes. Name and text end at
// their first NUL byte, as the line's C formats read them.
FormattedLine formatChatLine(std::string_view name, std::string_view text, uint32_t options);
