#include "commands/CommandLine.h"

#include "storage/TextFile.h"

CommandLine parseCommandLine(std::string_view text) {
    // The chat shows a line up to its first NUL; a line that shows as a command is one.
    text = untilNul(text);
    for (const auto& [keyword, kind] : kCommandKeywords) {
        if (!text.starts_with(keyword))
            continue;
        if (text.size() == keyword.size())
            return {kind, {}};
        if (text[keyword.size()] != ' ')
            continue;
        if (kind != CommandKind::Find)
            return {kind, {}};
        return {kind, text.substr(keyword.size() + 1)};
    }
    return {};
}

CommandAdmission admitCommand(bool commandCheck, bool guestCommandCheck, std::string_view login,
                              std::atomic<bool>& busy) {
    if (!commandCheck || (login == "guest" && !guestCommandCheck))
        return CommandAdmission::Refused;
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true))
        return CommandAdmission::Busy;
    return CommandAdmission::Accepted;
}
