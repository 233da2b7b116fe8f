// Four-character type and creator codes of the shared files, from the fixed extension table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A four-character code as a number: its four bytes read big-endian ('JPEG' = 0x4A504547).
using FourCC = uint32_t;

constexpr FourCC fourCC(const char (&text)[5]) {
    return (FourCC{static_cast<uint8_t>(text[0])} << 24) |
           (FourCC{static_cast<uint8_t>(text[1])} << 16) |
           (FourCC{static_cast<uint8_t>(text[2])} << 8) | FourCC{static_cast<uint8_t>(text[3])};
}

constexpr FourCC kUnknownCode = fourCC("????");
constexpr FourCC kFolderType = fourCC("fldr");
constexpr FourCC kAliasType = fourCC("alis");

// The extension of a name: the text after its last "."; none when the name has no "." or
// ends with one.
std::optional<std::string_view> extensionOf(std::string_view name);

// The type of a file called name: the first row of the table (in order of the type codes)
// whose extension equals the name's, letters compared without case; ???? when none does.
FourCC typeCodeForName(std::string_view name);

// The creator that goes with a type; ???? for types without one (0 and ???? included).
FourCC creatorCodeForType(FourCC type);

// The extension a file of this type is given (the first row entered for it: JPEG gives
// "jpg"), or none for a type without a row.
std::optional<std::string_view> extensionForType(FourCC type);

// The four bytes of a code in wire order.
std::string fourCCBytes(FourCC code);
