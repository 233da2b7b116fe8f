#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Where the desktop window sat when it was last closed: section "WinPos" of the profile file,
// the normal-position rectangle ("left", "top", "right", "bottom", in pixels) and the show state
// ("showCmd"), each a decimal integer. A key missing from the file is empty here, so that the
// window keeps what it has for it.
struct WindowPlacement {
    // The show states the window writes.
    static constexpr int32_t kNormal = 1;
    static constexpr int32_t kMinimized = 2;
    static constexpr int32_t kMaximized = 3;

    std::optional<int32_t> left, top, right, bottom, showCmd;

    bool operator==(const WindowPlacement&) const = default;
};

// The placement kept in the profile at path; every key empty when the file or the section is
// missing. A value is read as a signed decimal number (a window may sit left of or above the
// screen's origin); a value that is no number is 0.
WindowPlacement loadWindowPlacement(const std::string& path);

// Writes the keys placement holds into section "WinPos" of the profile at path, keeping every
// other section, key and comment, under the profile write lock. False (errno set) when the file
// could not be written; the old file then stays.
bool saveWindowPlacement(const std::string& path, const WindowPlacement& placement);
