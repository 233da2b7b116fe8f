#pragma once

#include <cstdint>
#include <string_view>

class HLClient;
class HLPacket;

// Bans the client's address for durationSeconds (0 = until the server stops) and closes its
// connection. A listed client banned with a reason is announced to the others and logged.
void banClient(HLClient& client, std::string_view reason, uint32_t durationSeconds);

// Kick or ban a user (TranDisconnectUser).
void handleDisconnectUser(HLClient& client, HLPacket& request);
