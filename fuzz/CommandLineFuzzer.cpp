// A public chat line is a command exactly when the text the chat would show starts with a
// keyword that ends the line or is followed by a blank; only `/find` has an argument, the rest
// of that line, viewed in place.
#include "chat/ChatLine.h"
#include "commands/CommandLine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The chat handler cuts a line to this length before it is offered as a command.
    const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxChatText));
    const CommandLine line = parseCommandLine(text);

    // What the other users would see of the line: the chat shows it up to its first NUL.
    const std::string_view shown = text.substr(0, text.find('\0'));
    CommandKind expected = CommandKind::None;
    std::string_view argument;
    for (const auto& [keyword, kind] : kCommandKeywords) {
        if (shown == keyword || (shown.starts_with(keyword) && shown[keyword.size()] == ' ')) {
            expected = kind;
            if (kind == CommandKind::Find && shown.size() > keyword.size())
                argument = shown.substr(keyword.size() + 1);
        }
    }
    if (line.kind != expected || line.argument != argument)
        __builtin_trap();
    if (!line.argument.empty() &&
        (line.argument.data() < text.data() ||
         line.argument.data() + line.argument.size() > text.data() + text.size()))
        __builtin_trap();
    return 0;
}
