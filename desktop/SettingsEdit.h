#pragma once

#include "config/ServerConfig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What an apply of the settings and automatic pages changes. A text or speed that is empty
// here was not edited and keeps its exact bytes (a speed shown in KB/sec would otherwise be
// rounded down to a multiple of 8192 on every apply). Texts are CP932.
struct SettingsEdit {
    std::optional<std::string> name, description, filesPath, agreePath, newsPath, accountDirPath,
        logPath, loginMessage; // loginMessage with CR LF line ends
    std::optional<std::vector<TrackerEntry>> trackers;
    uint16_t port = 0;
    uint32_t maxUsers = 0, maxDownloads = 0, maxUploads = 0;
    std::optional<uint32_t> maxDownloadSpeed, maxUploadSpeed; // bits per second
    bool greetingCheck = false, commandCheck = false, guestCommandCheck = false,
         loginPmCheck = false, guestPmCheck = false, upNewsCheck = false, upChatCheck = false;

    void applyTo(ServerConfig& config) const;
};

// The speeds as the settings page shows and takes them.
constexpr uint32_t kSpeedUnit = 8192; // bits per second in one KB/sec
constexpr uint32_t kMaxSpeedKB = UINT32_MAX / kSpeedUnit;

// The tracker list from the page's text (CP932): lines that are empty or one blank are
// skipped, the others read as the web form reads its tracker text.
std::vector<TrackerEntry> trackerListFromText(std::string_view text);
// The page's text of a tracker list: "address:password" and CR LF for each entry with an address.
std::string trackerPageText(const std::vector<TrackerEntry>& trackers);
