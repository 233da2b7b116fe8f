// The threaded news on the wire: the news path (field 325), the fields of the news requests,
// and the two records the server sends (323 per bundle item, 321 for a category's articles).
// Pure functions of bytes; nothing here knows the store.
#pragma once

#include "protocol/HLPacket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Longest name a news path element, a bundle, a category, a title or a poster can have: the
// wire gives each a 1-byte length.
constexpr size_t kMaxNewsNameBytes = 255;
// What a whole record or article can hold: one field.
constexpr size_t kMaxNewsFieldBytes = 65535;
// The one flavor articles have.
constexpr std::string_view kNewsFlavor = "text/plain";

// A news path: the names from the root down, as the client sent them.
using NewsPath = std::vector<std::string>;

enum class NewsPathProblem {
    None,
    Malformed, // cut short, or an element without a name
    TooDeep,   // more elements than allowed
};

struct ParsedNewsPath {
    NewsPath elements;
    NewsPathProblem problem = NewsPathProblem::None;
};

// Reads a field 325: a 2-byte count, then per element two bytes the server ignores, a length
// byte and the name. No bytes at all is the root, and so is a count of 0. A count above
// maxDepth is refused before any element is read; bytes after the last element are ignored.
ParsedNewsPath parseNewsPath(std::string_view bytes, size_t maxDepth);

// The fields of a news request, read once: each handler uses the ones its transaction has.
// An absent integer reads as 0, an absent text as empty.
struct NewsRequest {
    ParsedNewsPath path;               // 325; the root when absent
    uint32_t articleId = 0;            // 326: the article, or in a post the parent (0: a thread)
    std::string title;                 // 328
    std::string body;                  // 333
    std::optional<std::string> flavor; // 327
    uint32_t flags = 0;                // 334
    bool recursive = false;            // 337 other than 0
    std::string bundleName;            // 201, in a new bundle
    std::string categoryName;          // 322, in a new category
};

// The last field of each id counts, as everywhere else.
NewsRequest readNewsRequest(const HLObjectList& fields, size_t maxDepth);

// The data of a field 323 for a bundle holding count items, and for a category holding count
// articles. A category's GUID and its serial numbers of additions and deletions are zeros: no
// client reads them. Names longer than kMaxNewsNameBytes are cut; counts beyond 65535 are sent
// as 65535.
std::string bundleEntry(std::string_view name, uint32_t count);
std::string categoryEntry(std::string_view name, uint32_t count);

// One article of a field 321.
struct ArticleEntry {
    uint32_t id = 0;
    std::array<uint8_t, 8> date{}; // year, milliseconds, seconds since the year began
    uint32_t parent = 0;           // 0: it starts a thread
    uint32_t flags = 0;
    std::string title;  // at most kMaxNewsNameBytes
    std::string poster; // at most kMaxNewsNameBytes
    uint16_t size = 0;  // bytes of the article as this reader gets it
};

// Bytes an article adds to a field 321, and what the field holds before the first article.
size_t articleEntrySize(const ArticleEntry& entry);
size_t articleListHeaderSize(std::string_view categoryName, std::string_view description);

// The data of a field 321: the category's name and description, then the articles in the
// order given. The caller keeps the total within kMaxNewsFieldBytes (the sizes above); longer
// names are cut as in the 323 entries.
std::string articleListData(std::string_view categoryName, std::string_view description,
                            std::span<const ArticleEntry> articles);
