#include "commands/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(CommandLineTest, KeywordRule) {
    struct Case {
        std::string_view text;
        CommandKind kind;
        const char* argument;
    } cases[] = {
        {"/find", CommandKind::Find, ""},
        {"/find ", CommandKind::Find, ""}, // a command without search text: text 216
        {"/find a", CommandKind::Find, "a"},
        {"/find  two blanks", CommandKind::Find, " two blanks"},
        {"/find *.mp? x", CommandKind::Find, "*.mp? x"},
        {"/findx", CommandKind::None, ""},
        {"/FIND a", CommandKind::None, ""},
        {" /help", CommandKind::None, ""},
        {"/help", CommandKind::Help, ""},
        {"/help more words", CommandKind::Help, ""},
        {"/help\r", CommandKind::None, ""},
        {"/df", CommandKind::DiskFree, ""},
        {"/dfx", CommandKind::None, ""},
        {"/netstat now", CommandKind::NetStat, ""},
        {"/rate", CommandKind::Rate, ""},
        {"/rates", CommandKind::None, ""},
        {"/", CommandKind::None, ""},
        {"", CommandKind::None, ""},
        {"see /find x", CommandKind::None, ""},
        // The chat shows a line up to its first NUL: what shows as a command is one.
        {"/df\0x"sv, CommandKind::DiskFree, ""},
        {"/find ab\0cd"sv, CommandKind::Find, "ab"},
        {"/fi\0nd"sv, CommandKind::None, ""},
    };
    for (const Case& c : cases) {
        CommandLine line = parseCommandLine(c.text);
        EXPECT_EQ(line.kind, c.kind) << '"' << c.text << '"';
        EXPECT_EQ(line.argument, c.argument) << '"' << c.text << '"';
    }
}

TEST(CommandLineTest, PermissionAndTheSharedBusyFlag) {
    using enum CommandAdmission;
    struct Case {
        bool commandCheck;
        bool guestCommandCheck;
        const char* login;
        bool busyBefore;
        CommandAdmission expected;
        bool busyAfter;
    } cases[] = {
        {false, true, "alice", false, Refused, false},
        {false, true, "alice", true, Refused, true}, // refusal comes before the busy test
        {true, false, "alice", false, Accepted, true},
        {true, false, "alice", true, Busy, true},
        {true, false, "guest", false, Refused, false},
        {true, true, "guest", false, Accepted, true},
        {true, true, "guest", true, Busy, true},
        {true, false, "Guest", false, Accepted, true}, // only the login "guest" is the guest
    };
    for (const Case& c : cases) {
        std::atomic<bool> busy = c.busyBefore;
        EXPECT_EQ(admitCommand(c.commandCheck, c.guestCommandCheck, c.login, busy), c.expected)
            << c.commandCheck << c.guestCommandCheck << ' ' << c.login << ' ' << c.busyBefore;
        EXPECT_EQ(busy.load(), c.busyAfter);
    }
}

} // namespace
