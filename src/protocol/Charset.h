#pragma once

#include <optional>
#include <string>
#include <string_view>

// The server's own texts travel as CP932 (Shift-JIS); client bytes pass through untouched.

// Converts UTF-8 to CP932; throws std::runtime_error when a character has no CP932 form.
std::string toCP932(std::string_view utf8);

// The CP932 form of UTF-8 text; none when the text is not well-formed UTF-8 or CP932 cannot
// hold one of its characters.
std::optional<std::string> cp932Form(std::string_view utf8);

// CP932 bytes read as text, in UTF-8; none when a byte sequence is not CP932.
std::optional<std::string> cp932Reading(std::string_view bytes);

// Decodes CP932 bytes for a person to read (log output, web pages): invalid or unmappable
// bytes become U+FFFD, never dropped silently.
std::string cp932ToUtf8(std::string_view bytes);

// Text from and to modern clients. These read client bytes: none of them throws on bad input.

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut-off sequence).
bool isValidUtf8(std::string_view bytes);

// Converts UTF-8 to CP932, putting "?" for each character CP932 cannot hold and for each
// malformed byte.
std::string toCP932Lossy(std::string_view utf8);

// Decodes MacRoman bytes to UTF-8; every byte has a character.
std::string macRomanToUtf8(std::string_view bytes);

// The MacRoman form of UTF-8 text; none when the text is not well-formed UTF-8 or MacRoman
// cannot hold one of its characters.
std::optional<std::string> macRomanForm(std::string_view utf8);

// What a modern client sent, as UTF-8: its bytes when they are valid UTF-8, else MacRoman.
std::string modernTextToUtf8(std::string_view bytes);

// The longest prefix of utf8 of at most maxBytes bytes that does not end inside a character.
std::string_view cutAtCharacter(std::string_view utf8, size_t maxBytes);

// The longest prefix of cp932 of at most maxBytes bytes that does not end inside a two-byte
// character.
std::string_view cutCP932AtCharacter(std::string_view cp932, size_t maxBytes);

// utf8 without a character cut off at its end (by a cut that counted bytes).
std::string_view withoutCutCharacter(std::string_view utf8);
