#pragma once

#include <string_view>

class CommandRunner;
class CommandSession;

// The chat commands of one client. Every public chat line is offered here first; a line the
// processor takes is not sent to the chat, and its answer goes to this session alone.
class CommandProcessor {
public:
    // True when the line was a command (carried out, refused or malformed). runner is the
    // server's one runner; the settings and counts come from its host. Under the server lock,
    // on the loop thread.
    bool process(CommandRunner& runner, CommandSession& session, std::string_view text);
};
