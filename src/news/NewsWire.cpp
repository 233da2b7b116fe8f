/*
 * Translates between news data and its big-endian wire form. Incoming request fields are gathered
 * into one NewsRequest, with the path decoded by a bounds-checked reader that reports a problem
 * instead of throwing. Outgoing records are appended piece by piece through the small put helpers.
 * The two size functions mirror the layout articleListData writes, so a caller can work out how
 * many articles fit before building the data.
 */
#include "news/NewsWire.h"

#include <algorithm>

namespace {

// High byte first; bits above the low 16 are dropped, so callers with larger values must clamp or
// split them.
void put16(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 8 & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

void put32(std::string& out, uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// The cut comes before the length byte is written, so the length always matches the bytes that
// follow. It counts bytes and may split a multi-byte character.
void putName(std::string& out, std::string_view name) {
    name = name.substr(0, kMaxNewsNameBytes);
    out.push_back(static_cast<char>(name.size()));
    out += name;
}

// Without this, put16 would wrap and show 65536 items as 0.
uint32_t count16(uint32_t count) {
    return std::min<uint32_t>(count, 0xFFFF);
}

std::string textOf(const HLObjectList& fields, uint16_t id) {
    auto field = fields.lastField(id);
    return field ? field->fieldText() : std::string();
}

} // namespace

ParsedNewsPath parseNewsPath(std::string_view bytes, size_t maxDepth) {
    ParsedNewsPath parsed;
    if (bytes.empty())
        return parsed;
    if (bytes.size() < 2) {
        parsed.problem = NewsPathProblem::Malformed;
        return parsed;
    }
    // The casts keep bytes from 0x80 up from turning negative where char is signed.
    size_t count = static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]);
    if (count > maxDepth) {
        parsed.problem = NewsPathProblem::TooDeep;
        return parsed;
    }
    size_t at = 2;
    for (size_t i = 0; i < count; ++i) {
        // at never passes the end of bytes, so this subtraction cannot wrap.
        if (bytes.size() - at < 3) {
            parsed.problem = NewsPathProblem::Malformed;
            break;
        }
        size_t length = static_cast<uint8_t>(bytes[at + 2]);
        at += 3;
        if (length == 0 || bytes.size() - at < length) {
            parsed.problem = NewsPathProblem::Malformed;
            break;
        }
        parsed.elements.emplace_back(bytes.substr(at, length));
        at += length;
    }
    // Names read before the fault are dropped, so a broken path cannot pass for a shorter valid
    // one.
    if (parsed.problem != NewsPathProblem::None)
        parsed.elements.clear();
    return parsed;
}

NewsRequest readNewsRequest(const HLObjectList& fields, size_t maxDepth) {
    NewsRequest request;
    if (auto path = fields.lastField(FieldNewsPath))
        request.path = parseNewsPath(
            std::string_view(reinterpret_cast<const char*>(path->data()), path->length()),
            maxDepth);
    if (auto id = fields.lastField(FieldNewsArticleId))
        request.articleId = id->fieldInt();
    request.title = textOf(fields, FieldNewsTitle);
    request.body = textOf(fields, FieldNewsArticleData);
    // Stays unset when absent, which keeps a missing flavor distinct from an empty one.
    if (auto flavor = fields.lastField(FieldNewsFlavor))
        request.flavor = flavor->fieldText();
    if (auto flags = fields.lastField(FieldNewsArticleFlags))
        request.flags = flags->fieldInt();
    if (auto recursive = fields.lastField(FieldNewsRecursive))
        request.recursive = recursive->fieldInt() != 0;
    request.bundleName = textOf(fields, FieldFileName);
    request.categoryName = textOf(fields, FieldNewsCategoryName);
    return request;
}

std::string bundleEntry(std::string_view name, uint32_t count) {
    std::string entry;
    put16(entry, 2);
    put16(entry, count16(count));
    putName(entry, name);
    return entry;
}

std::string categoryEntry(std::string_view name, uint32_t count) {
    std::string entry;
    put16(entry, 3);
    put16(entry, count16(count));
    entry.append(16 + 4 + 4, '\0'); // GUID, serial numbers
    putName(entry, name);
    return entry;
}

// Must change together with the loop in articleListData. A 5-byte title and a 3-byte poster give
// 22 + 6 + 4 + 11 + 2 = 45 bytes.
size_t articleEntrySize(const ArticleEntry& entry) {
    // id, date, parent, flags, flavor count; title and poster; one flavor with its size.
    return 4 + 8 + 4 + 4 + 2 + 1 + std::min(entry.title.size(), kMaxNewsNameBytes) + 1 +
           std::min(entry.poster.size(), kMaxNewsNameBytes) + 1 + kNewsFlavor.size() + 2;
}

// Two 4-byte words, then two length-prefixed names: a 4-byte name with an empty description takes
// 14 bytes.
size_t articleListHeaderSize(std::string_view categoryName, std::string_view description) {
    return 4 + 4 + 1 + std::min(categoryName.size(), kMaxNewsNameBytes) + 1 +
           std::min(description.size(), kMaxNewsNameBytes);
}

std::string articleListData(std::string_view categoryName, std::string_view description,
                            std::span<const ArticleEntry> articles) {
    std::string data;
    put32(data, 0); // no meaning any client reads
    put32(data, static_cast<uint32_t>(articles.size()));
    putName(data, categoryName);
    putName(data, description);
    for (const ArticleEntry& a : articles) {
        put32(data, a.id);
        data.append(reinterpret_cast<const char*>(a.date.data()), a.date.size());
        put32(data, a.parent);
        put32(data, a.flags);
        // The flavor count: one flavor name and one size must follow for each article.
        put16(data, 1);
        putName(data, a.title);
        putName(data, a.poster);
        putName(data, kNewsFlavor);
        put16(data, a.size);
    }
    return data;
}
