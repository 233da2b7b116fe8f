#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The two requests of the SOCKS probe and what their answers mean. Each request goes on a
// connection of its own to the guest's address, TCP port kSocksPort; one read of at most
// kSocksAnswerLimit bytes is its answer (empty when the connection failed, was closed, or
// stayed silent).

constexpr unsigned short kSocksPort = 1080;
constexpr size_t kSocksAnswerLimit = 100;

// SOCKS 5 greeting: version 5, seven methods, each 0 (no authentication).
constexpr std::string_view kSocksFirstRequest{"\x05\x07\x00\x00\x00\x00\x00\x00\x00", 9};
// SOCKS 4 connect: version 4, command 1, port 0, address 0.0.0.0, empty user id.
constexpr std::string_view kSocksSecondRequest{"\x04\x01\x00\x00\x00\x00\x00\x00\x00", 9};

enum class SocksRequest { First, Second };

enum class SocksResult { None, Version4, Version5 };

// The verdict an answer gives. To the first request: first byte 5 is a SOCKS 5 proxy, 0 a
// SOCKS 4 one, any other byte no proxy; an empty answer gives no verdict (nullopt): the second
// request is to be tried. To the second request: first byte 0 is a SOCKS 4 proxy, anything
// else (or nothing) no proxy.
std::optional<SocksResult> readSocksAnswer(SocksRequest request, std::string_view answer);
