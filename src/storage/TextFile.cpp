/*
 * Converts text between CR line ends on disk and CR LF in memory, and wraps the whole-file read
 * and the atomic write with that conversion.
 */
#include "storage/TextFile.h"

#include "storage/AtomicFile.h"

std::string fromDiskText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 16);
    for (char c : bytes) {
        text.push_back(c);
        if (c == '\r')
            text.push_back('\n');
    }
    return text;
}

std::string toCarriageReturns(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Skipping the LF leaves c as the CR, so "a\r\nb\n" gives "a\rb\r"; the bound check covers
        // a CR that ends the text.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        else if (c == '\n')
            c = '\r';
        bytes.push_back(c);
    }
    return bytes;
}

bool readTextFile(const std::string& path, std::string& text) {
    std::string bytes;
    if (!readWholeFile(path, bytes))
        return false;
    text = fromDiskText(bytes);
    return true;
}

bool writeTextFile(const std::string& path, const std::string& text, mode_t mode) {
    return writeFileAtomically(path, toCarriageReturns(text), mode);
}

std::string_view untilNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}
