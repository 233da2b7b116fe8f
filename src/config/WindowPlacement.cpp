/*
 * Carries a window's placement between a profile file and five optional integers. Loading and
 * saving both walk kKeys; empty text leaves a member unset, and an unset member is not written.
 */
#include "config/WindowPlacement.h"

#include "config/ProfileFile.h"

#include <cstdlib>
#include <utility>

namespace {

constexpr const char* kSection = "WinPos";

// Each key with the member that holds it.
constexpr std::pair<const char*, std::optional<int32_t> WindowPlacement::*> kKeys[] = {
    {"left", &WindowPlacement::left},       {"right", &WindowPlacement::right},
    {"top", &WindowPlacement::top},         {"bottom", &WindowPlacement::bottom},
    {"showCmd", &WindowPlacement::showCmd},
};

// Out-of-range numbers stop at the nearest limit: "3000000000" gives 2147483647. strtoll itself
// saturates, so longer digit strings end there too.
int32_t signedValue(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

WindowPlacement loadWindowPlacement(const std::string& path) {
    ProfileFile profile(path);
    profile.load();
    WindowPlacement placement;
    for (const auto& [key, member] : kKeys) {
        std::string text = profile.getString(kSection, key, "");
        if (!text.empty())
            placement.*member = signedValue(text);
    }
    return placement;
}

bool saveWindowPlacement(const std::string& path, const WindowPlacement& placement) {
    // Held from load to save, so another writer taking this lock cannot have its change
    // overwritten by our older copy.
    auto writing = lockProfileWrites();
    ProfileFile profile(path);
    profile.load();
    for (const auto& [key, member] : kKeys) {
        if (const auto& value = placement.*member)
            profile.setString(kSection, key, std::to_string(*value));
    }
    return profile.save();
}
