#pragma once

#include <string>
#include <string_view>

// The numbered texts the server shows to users. The table is kept as UTF-8 in the source and
// converted once, at first use, to the CP932 bytes that go on the wire.
class MessageTable {
public:
    // The CP932 bytes of text id; an unknown id gives the empty text.
    static const std::string& text(int id);
    // The same text as written in the source (UTF-8), for people reading logs and tests.
    static const std::string& utf8(int id);
};

// Text id 202, s, text id 203: the brackets of server notices in the chat.
std::string wrapNotice(std::string_view s);
