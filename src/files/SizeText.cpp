/*
 * Turns counts into short text: a size is divided once by the largest unit it reaches, a duration
 * is split by successive remainders.
 */
#include "files/SizeText.h"

#include <cstdio>

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// 1536 bytes over 1024 give "1.5Kb". The unit is chosen before rounding, so 1048575 bytes give
// "1024.0Kb".
std::string formatUnit(uint64_t bytes, uint64_t unit, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f%s",
                  static_cast<double>(bytes) / static_cast<double>(unit), suffix);
    return text;
}

// Appends "<amount> <unit>" with the plural form unless the amount is 1.
void appendPart(std::string& text, uint32_t amount, const char* singular, const char* plural) {
    if (!text.empty())
        text += ' ';
    text += std::to_string(amount);
    text += ' ';
    text += amount == 1 ? singular : plural;
}

} // namespace

std::string sizeText(uint64_t bytes) {
    if (bytes >= kGiB)
        return formatUnit(bytes, kGiB, "Gb");
    if (bytes >= kMiB)
        return formatUnit(bytes, kMiB, "Mb");
    if (bytes >= kKiB)
        return formatUnit(bytes, kKiB, "Kb");
    // 0 takes the singular here, unlike in appendPart.
    return std::to_string(bytes) + (bytes > 1 ? " bytes" : " byte");
}

// 93784 seconds: 1 day leaves 7384, 2 hours leave 184, 3 minutes leave 4, giving "1 day 2 hrs 3
// mins 4 secs".
std::string durationText(uint32_t seconds) {
    std::string text;
    uint32_t days = seconds / 86400;
    seconds %= 86400;
    uint32_t hours = seconds / 3600;
    seconds %= 3600;
    uint32_t minutes = seconds / 60;
    seconds %= 60;
    if (days > 0)
        appendPart(text, days, "day", "days");
    if (hours > 0)
        appendPart(text, hours, "hr", "hrs");
    if (minutes > 0)
        appendPart(text, minutes, "min", "mins");
    if (seconds > 0 || text.empty())
        appendPart(text, seconds, "sec", "secs");
    return text;
}
