#include "commands/CommandLine.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, CommandKind>, 5> kKeywords{{
    {"/find", CommandKind::Find},
    {"/df", CommandKind::DiskFree},
    {"/netstat", CommandKind::NetStat},
    {"/rate", CommandKind::Rate},
    {"/help", CommandKind::Help},
}};

} // namespace

CommandLine parseCommandLine(std::string_view text) {
    for (const auto& [keyword, kind] : kKeywords) {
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
