/*
 * Maps file names to four-character type codes, types to creator codes and types back to
 * extensions, by linear search of constant tables. The first match wins, so the extension rows
 * exist in two orders: typeCodeForName searches kByType, while extensionForType searches kEntered.
 * Names without a known extension get kUnknownCode, which creatorCodeForType accepts too.
 */
#include "files/FileCodes.h"

#include <array>

namespace {

struct ExtensionRow {
    FourCC type;
    std::string_view extension;
};

// The rows in the order they are entered: the first row of a type gives its extension.
constexpr std::array<ExtensionRow, 22> kEntered = {{
    {fourCC("HTft"), "hpf"}, {fourCC("JPEG"), "jpg"},  {fourCC("JPEG"), "jpeg"},
    {fourCC("MPEG"), "mpg"}, {fourCC("MPEG"), "mpeg"}, {fourCC("MooV"), "mov"},
    {fourCC("GIFf"), "gif"}, {fourCC("PNGf"), "png"},  {fourCC("PICT"), "pict"},
    {fourCC("MPG3"), "mp3"}, {fourCC("MPG3"), "mp2"},  {fourCC("WAVE"), "wav"},
    {fourCC(".WAV"), "wav"}, {fourCC("VfW "), "avi"},  {fourCC("SITD"), "sit"},
    {fourCC("SIT5"), "sit"}, {fourCC("Gzip"), "gz"},   {fourCC("Gzip"), "tgz"},
    {fourCC("ZIP "), "zip"}, {fourCC("RTF "), "rtf"},  {fourCC("PDF "), "pdf"},
    {fourCC("8BPS"), "psd"},
}};

// The same rows as the name lookup tries them: by the type code's value, so that ".WAV" wins
// "wav" over "WAVE" and "SIT5" wins "sit" over "SITD".
constexpr std::array<ExtensionRow, 22> byType() {
    std::array<ExtensionRow, 22> rows = kEntered;
    // Stable insertion sort: rows of one type keep their entered order.
    for (size_t i = 1; i < rows.size(); ++i)
        for (size_t j = i; j > 0 && rows[j - 1].type > rows[j].type; --j) {
            ExtensionRow swap = rows[j - 1];
            rows[j - 1] = rows[j];
            rows[j] = swap;
        }
    return rows;
}
// Sorted at compile time. Codes compare as big-endian numbers, so the first differing byte
// decides: for "SIT5" and "SITD" it is '5' (0x35) against 'D' (0x44).
constexpr std::array<ExtensionRow, 22> kByType = byType();

struct CreatorRow {
    FourCC type;
    FourCC creator;
};

// No type appears twice, so the order of these rows does not matter. "Mp3 " and "MP3 " have a
// creator although no extension row leads to them.
constexpr std::array<CreatorRow, 22> kCreators = {{
    {fourCC("HTft"), fourCC("HTLC")}, {fourCC("JPEG"), fourCC("TVOD")},
    {fourCC("GIFf"), fourCC("TVOD")}, {fourCC("PNGf"), fourCC("TVOD")},
    {fourCC("PICT"), fourCC("TVOD")}, {fourCC("MPEG"), fourCC("TVOD")},
    {fourCC("MooV"), fourCC("TVOD")}, {fourCC("Mp3 "), fourCC("TVOD")},
    {fourCC("MP3 "), fourCC("TVOD")}, {fourCC("MPG3"), fourCC("TVOD")},
    {fourCC(".WAV"), fourCC("TVOD")}, {fourCC("WAVE"), fourCC("TVOD")},
    {fourCC("VfW "), fourCC("TVOD")}, {fourCC("SIT5"), fourCC("SIT!")},
    {fourCC("SITD"), fourCC("SIT!")}, {fourCC("Gzip"), fourCC("SIT!")},
    {fourCC("ZIP "), fourCC("SIT!")}, {fourCC("RTF "), fourCC("ttxt")},
    {fourCC("PDF "), fourCC("CARO")}, {fourCC("8BPS"), fourCC("8BIM")},
    {kUnknownCode, kUnknownCode},     {0, kUnknownCode},
}};

// ASCII letters only: other bytes may be parts of multi-byte characters.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The loop below indexes b with positions of a, so the lengths must match first.
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

// "archive.tar.gz" gives "gz", ".txt" gives "txt" and "notes." gives none. The result is a view
// into name's characters and must not outlive them.
std::optional<std::string_view> extensionOf(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return std::nullopt;
    return name.substr(dot + 1);
}

FourCC typeCodeForName(std::string_view name) {
    auto extension = extensionOf(name);
    if (!extension)
        return kUnknownCode;
    for (const ExtensionRow& row : kByType)
        if (equalsIgnoringCase(row.extension, *extension))
            return row.type;
    return kUnknownCode;
}

FourCC creatorCodeForType(FourCC type) {
    for (const CreatorRow& row : kCreators)
        if (row.type == type)
            return row.creator;
    return kUnknownCode;
}

std::optional<std::string_view> extensionForType(FourCC type) {
    for (const ExtensionRow& row : kEntered)
        if (row.type == type)
            return row.extension;
    return std::nullopt;
}

std::string fourCCBytes(FourCC code) {
    // Each cast keeps the low eight bits: 0x4A504547 shifted right by 16 is 0x4A50, which leaves
    // 0x50, 'P'. Zero bytes are kept, so even code 0 gives four bytes.
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
            static_cast<char>(code >> 8), static_cast<char>(code)};
}
