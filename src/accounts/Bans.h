#pragma once

#include <cstdint>
#include <string_view>

class HLClient;

// Bans the client's address for durationSeconds (0 = until the server stops) and closes its
// connection. A listed client banned with a reason is announced to the others and logged.
void banClient(HLClient& client, std::string_view reason, uint32_t durationSeconds);
