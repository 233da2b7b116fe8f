#pragma once

#include "protocol/HLPacket.h"

#include <string>
#include <string_view>

// The limits of what goes out: a pstring name and a whole field.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxFieldBytes = 65535;

// CP932 text as a modern client gets it: UTF-8, cut at a character so it fits maxBytes.
std::string cp932ForModern(std::string_view cp932, size_t maxBytes = kMaxFieldBytes);

// Which field 101 of a transaction holds text. In account transactions it is a record or a
// scrambled password, so a reply's 101 is text only where its sender says so.
enum class DataField { ByType, Text };

// A copy of transaction, built from the server's CP932 texts, with its text fields in UTF-8
// and the names inside user-list entries converted with their length prefixes. File names
// (converted where they are built, see ItemNames.h) and fields that are not text are copied as
// they are.
HLPacket utf8Copy(const HLPacket& transaction, DataField data = DataField::ByType);
