#include "chat/ChatLine.h"

#include "storage/TextFile.h"

#include <algorithm>
#include <cstdio>

namespace {

// Chat lines are formatted into a buffer of this size: what goes out is at most one byte less.
constexpr size_t kLineBuffer = 2110;

constexpr uint32_t kActionLine = 1;

} // namespace

FormattedLine formatChatLine(std::string_view name, std::string_view text, uint32_t options) {
    bool action = options == kActionLine;
    std::string shownName(untilNul(name));
    std::string shownText(untilNul(text));
    // The prefix every line of the message starts with.
    std::string prefix(shownName.size() + 16, '\0');
    int prefixSize =
        action ? std::snprintf(prefix.data(), prefix.size(), " *** %s ", shownName.c_str())
               : std::snprintf(prefix.data(), prefix.size(), " %11.11s:  ", shownName.c_str());
    prefix.resize(prefixSize > 0 ? static_cast<size_t>(prefixSize) : 0);

    FormattedLine line;
    std::string body;
    for (char c : shownText) {
        // Past the buffer nothing more can show, but every line still counts.
        if (body.size() < kLineBuffer)
            body.push_back(c);
        if (c == '\r') {
            ++line.lines;
            if (body.size() < kLineBuffer)
                body += prefix;
        }
    }

    char buffer[kLineBuffer];
    int size = std::snprintf(buffer, sizeof buffer, action ? "\r *** %s %s" : "\r %11.11s:  %s",
                             shownName.c_str(), body.c_str());
    if (size > 0)
        line.text.assign(buffer, std::min(static_cast<size_t>(size), sizeof buffer - 1));
    return line;
}
