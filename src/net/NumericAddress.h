#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Reads text as a numeric IPv4 address in the classic dotted forms: one to four parts, each
// decimal, octal (leading "0") or hexadecimal (leading "0x"/"0X"); the last part fills the bytes
// left (a.b.c.d, a.b.16-bit, a.24-bit, 32-bit). Only white space may follow. Returns the address
// in network byte order, or none when the text is not such an address.
std::optional<uint32_t> parseNumericIPv4(std::string_view text);
