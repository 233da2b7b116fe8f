#include "commands/CommandProcessor.h"

bool CommandProcessor::process(HLClient& client, std::string_view text) {
    // No commands yet: every line goes to the chat.
    (void)client;
    (void)text;
    return false;
}
