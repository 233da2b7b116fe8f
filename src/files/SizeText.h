// Byte counts and durations as the user information and the chat commands show them.
#pragma once

#include <cstdint>
#include <string>

// A byte count in the largest unit it reaches: "0 byte", "1 byte", "512 bytes", "1.5Kb",
// "2.0Mb", "3.2Gb" (units of 1024, one decimal).
std::string sizeText(uint64_t bytes);

// A duration as days, hours, minutes and seconds, each part only when not zero and singular
// when 1 ("1 day 2 hrs 5 secs"); seconds also when nothing else was written ("0 secs").
std::string durationText(uint32_t seconds);
