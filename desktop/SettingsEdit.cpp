/*
 * Applies an operator's edit to a configuration and converts the tracker list to and from page
 * text.
 */
#include "SettingsEdit.h"

#include "web/ConfigForm.h"

void SettingsEdit::applyTo(ServerConfig& config) const {
    auto take = [](std::string& to, const std::optional<std::string>& from) {
        if (from)
            to = *from;
    };
    take(config.name, name);
    take(config.description, description);
    // Port, limits and check flags have no unedited state and are copied every time, so the edit
    // must carry their current values; a default-constructed one would set them to zero and false.
    config.port = port;
    config.maxUsers = maxUsers;
    config.maxDownloads = maxDownloads;
    config.maxUploads = maxUploads;
    take(config.filesPath, filesPath);
    take(config.agreePath, agreePath);
    take(config.newsPath, newsPath);
    take(config.accountDirPath, accountDirPath);
    take(config.logPath, logPath);
    if (trackers)
        config.trackers = *trackers;
    if (maxUploadSpeed)
        config.maxUploadSpeed = *maxUploadSpeed;
    if (maxDownloadSpeed)
        config.maxDownloadSpeed = *maxDownloadSpeed;
    config.greetingCheck = greetingCheck;
    config.commandCheck = commandCheck;
    config.guestCommandCheck = guestCommandCheck;
    config.loginPmCheck = loginPmCheck;
    config.guestPmCheck = guestPmCheck;
    config.upNewsCheck = upNewsCheck;
    config.upChatCheck = upChatCheck;
    take(config.loginMessage, loginMessage);
}

std::vector<TrackerEntry> trackerListFromText(std::string_view text) {
    std::string kept;
    size_t start = 0;
    // CR and LF each end a line, so CR LF yields an extra empty line, which is skipped. For "a",
    // CR LF, a blank, LF, "b", the pieces are "a", "", " " and "b", and kept becomes "a" and "b",
    // each with LF. A start equal to the size is still valid for substr and gives an empty last
    // line.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line != " ")
            kept.append(line).append("\n");
        start = end + 1;
    }
    return formTrackerList(kept);
}

std::string trackerPageText(const std::vector<TrackerEntry>& trackers) {
    std::string text;
    for (const TrackerEntry& entry : trackers) {
        if (!entry.address.empty())
            text += entry.address + ":" + entry.pass + "\r\n";
    }
    return text;
}
