#pragma once

#include <string>
#include <string_view>

// The server's own texts travel as CP932 (Shift-JIS); client bytes pass through untouched.

// Converts UTF-8 to CP932; throws std::runtime_error when a character has no CP932 form.
std::string toCP932(std::string_view utf8);

// Decodes CP932 bytes for a person to read (log output, web pages): invalid or unmappable
// bytes become U+FFFD, never dropped silently.
std::string cp932ToUtf8(std::string_view bytes);
