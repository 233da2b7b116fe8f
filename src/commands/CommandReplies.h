// The answers of the chat commands, as the text of one chat message each. Every line is a
// server notice (text 202, the line, text 203), so every answer begins with a carriage return.
#pragma once

#include "protocol/HLPacket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class RatioStore;

// A command's answer as it goes to the session: a chat line (106) holding only the text.
HLPacket commandReplyLine(const std::string& text);

// The notice of one message-table text alone: 212, 213, 216, 217, 218.
std::string commandNotice(int textId);

// Bytes free for the server's user on the volume that holds path; none when the system cannot
// tell.
std::optional<uint64_t> freeDiskBytes(const std::string& path);
// `/df`: "free space is <size> ."; a volume that cannot be asked shows 0.
std::string diskFreeReply(std::optional<uint64_t> freeBytes);

// `/netstat` around the transfer coordinator's countsText() ("download : 1 / upload : 0").
std::string netStatReply(std::string_view counts);

// `/rate` for login: text 224 when ratios are off, 225 when the login has no factor, else the
// factor and what may still be downloaded (factor x credit; a credit that cannot be read counts
// as 0). Reads the login's credit file: call it under the server lock like every RatioStore use.
std::string rateReply(bool useRate, const RatioStore& ratios, std::string_view login);

// `/help`: the four command lines, /find, /df, /rate, /netstat.
std::string helpReply();
