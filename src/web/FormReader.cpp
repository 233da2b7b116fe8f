/*
 * Decodes url-encoded request text into variables and converts posted text for the wire. Pieces
 * are cut at the separators first and decoded afterwards, so an encoded "%26" or "%3D" ends up
 * inside a name or value and never splits one.
 */
#include "web/FormReader.h"

#include "protocol/Charset.h"

#include <stdexcept>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One pass, and its output is not read again: "%2541" gives "%41", not "A".
std::string decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

void readUrlEncoded(std::string_view text, FormValues& values) {
    size_t start = 0;
    // The bound includes text.size() for an empty last piece; start then moves past it and the
    // loop ends.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        // Only the first "=" divides: "a=b=c" is variable a with the value "b=c".
        size_t equals = piece.find('=');
        std::string name = decoded(piece.substr(0, equals));
        if (name.empty())
            continue;
        values.add(std::move(name), equals == std::string_view::npos
                                        ? std::string()
                                        : decoded(piece.substr(equals + 1)));
    }
}

std::optional<std::string> wireTextOf(std::string_view utf8) {
    std::string text;
    text.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Drops the CR of a pair and lets its LF become the CR, so "a\r\nb" gives "a\rb" with one
        // line end, not two. A lone CR stays.
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        text += utf8[i] == '\n' ? '\r' : utf8[i];
    }
    try {
        return toCP932(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}
