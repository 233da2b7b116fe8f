#pragma once

#include <string_view>

class HLClient;

// The chat commands of one client. Every public chat line is offered here first; a line the
// processor takes is not sent to the chat.
class CommandProcessor {
public:
    // True when the line was a command and has been handled.
    bool process(HLClient& client, std::string_view text);
};
