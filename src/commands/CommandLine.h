// Which public chat lines are commands, and whether a command may run now.
#pragma once

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

enum class CommandKind { None, Find, DiskFree, NetStat, Rate, Help };

// The keywords in the order they are tried.
constexpr std::array<std::pair<std::string_view, CommandKind>, 5> kCommandKeywords{{
    {"/find", CommandKind::Find},
    {"/df", CommandKind::DiskFree},
    {"/netstat", CommandKind::NetStat},
    {"/rate", CommandKind::Rate},
    {"/help", CommandKind::Help},
}};

struct CommandLine {
    CommandKind kind = CommandKind::None;
    // For `/find`: the search text, everything after the keyword and the one blank that
    // follows it; empty when there is none. The other commands take no argument.
    std::string_view argument;
};

// A line is a command when it starts with a keyword ("/find", "/df", "/netstat", "/rate",
// "/help"; case matters) and either ends there or goes on with a blank. Anything else, "/findx"
// or " /help" or "/FIND a", is ordinary chat. Only the text before a NUL byte counts, as the
// chat line shows it. The argument views into text.
CommandLine parseCommandLine(std::string_view text);

enum class CommandAdmission {
    Accepted, // busy was clear and is now set: the command runs and clears it when answered
    Refused,  // commands are off for this account: text 212
    Busy,     // another command, of any user, is still running: text 213
};

// The permission test of a command line. `command_check` switches the commands on;
// `guest_command_check` also lets the login "guest" use them. busy is the one flag of the whole
// process; it is only set here, and only when the command is accepted.
CommandAdmission admitCommand(bool commandCheck, bool guestCommandCheck, std::string_view login,
                              std::atomic<bool>& busy);
