#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// The login message and the rate table text end their lines with CR alone on disk and with
// CR LF in memory, where the settings pages edit them.

// The in-memory form of file bytes: every CR becomes CR LF (a CR LF on disk thus reads as
// CR LF LF; the program itself only writes CR).
std::string fromDiskText(std::string_view bytes);

// The server's line ends: every CR LF becomes CR, and every other LF becomes CR. It is the
// on-disk form of the text files, and what chat lines, posts and agreements are sent with.
std::string toCarriageReturns(std::string_view text);

// The part of text that a C string (a "%s") sees: everything before its first NUL byte.
std::string_view untilNul(std::string_view text);

// Reads the whole file at path into text in its in-memory form. Returns false, leaving text
// as it was, when the file cannot be opened or read.
bool readTextFile(const std::string& path, std::string& text);

// Replaces the file at path with the on-disk form of text, atomically (a failed write leaves
// the old file). Returns false with errno set on failure.
bool writeTextFile(const std::string& path, const std::string& text, mode_t mode = 0644);
