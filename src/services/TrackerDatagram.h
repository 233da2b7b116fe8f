#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The registration datagram a tracker receives on its UDP port (kTrackerPort). Big-endian:
//
//   version u16 (1)  port u16  users u16  reserved u16 (0)  server id u32
//   name-length u8 name  description-length u8 description  pass-length u8 pass
//
// Texts are the configured bytes as they are, with no terminator.

constexpr uint16_t kTrackerPort = 5499;

// The identifier every datagram of this server carries; trackers tell servers apart by it.
constexpr uint32_t kTrackerServerId = 0x564E4C01;

// The datagram for one tracker. userCount is sent modulo 65536; each text is cut to its first
// 255 bytes, so that its length byte always counts the bytes that follow. An empty pass gives
// the length byte 0 and nothing after it.
std::string trackerDatagram(uint16_t port, uint64_t userCount, std::string_view name,
                            std::string_view description, std::string_view pass);
