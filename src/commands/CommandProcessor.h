#pragma once

#include <string>
#include <string_view>

class HLClient;

// The chat commands of one client. Every public chat line is offered here first; a line the
// processor takes is not sent to the chat, and its answer goes to this client alone.
class CommandProcessor {
public:
    // True when the line was a command (carried out, refused or malformed). Under the server
    // lock, on the loop thread.
    bool process(HLClient& client, std::string_view text);

    // A command's answer: a chat line (106) holding only the text, to client alone.
    static void reply(HLClient& client, const std::string& text);
};
