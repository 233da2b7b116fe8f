// The fields of a news request, from a field list as a client sends it, and the records built
// of what it names: the reading never runs past the fields, and the records keep their lengths
// (names cut to 255 bytes, an article list within one field when its sizes say it fits).
#include "news/NewsWire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

uint8_t byteAt(const std::string& s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HLObjectList fields;
    fields.decodeFields(data, static_cast<uint32_t>(size));
    const NewsRequest request = readNewsRequest(fields, 16);
    if (auto path = fields.lastField(FieldNewsPath)) {
        std::string_view bytes(reinterpret_cast<const char*>(path->data()), path->length());
        ParsedNewsPath again = parseNewsPath(bytes, 16);
        if (again.elements != request.path.elements || again.problem != request.path.problem)
            __builtin_trap();
    }
    if (request.title.size() > kMaxNewsFieldBytes || request.body.size() > kMaxNewsFieldBytes)
        __builtin_trap();

    // What the server would send back of the names and texts it got.
    const std::string bundle = bundleEntry(request.bundleName, request.articleId);
    if (bundle.size() != 5 + byteAt(bundle, 4) ||
        byteAt(bundle, 4) != std::min<size_t>(request.bundleName.size(), 255))
        __builtin_trap();
    const std::string category = categoryEntry(request.categoryName, request.flags);
    if (category.size() != 29 + byteAt(category, 28))
        __builtin_trap();

    std::vector<ArticleEntry> articles;
    size_t total = articleListHeaderSize(request.categoryName, "");
    for (uint32_t i = 0; i < 300; ++i) {
        ArticleEntry entry;
        entry.id = i + 1;
        entry.title = request.title.substr(0, 255);
        entry.poster = request.body.substr(0, i % 256);
        size_t more = articleEntrySize(entry);
        if (total + more > kMaxNewsFieldBytes)
            break;
        total += more;
        articles.push_back(entry);
    }
    if (articleListData(request.categoryName, "", articles).size() != total)
        __builtin_trap();
    return 0;
}
