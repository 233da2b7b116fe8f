#include "chat/MessageBoard.h"

#include "accounts/AccessBits.h"
#include "accounts/HLDataBase.h"
#include "config/AtomicFile.h"
#include "config/Log.h"
#include "config/TextFile.h"
#include "files/SizeText.h"
#include "protocol/Charset.h"
#include "protocol/HLClient.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/HLServer.h"
#include "protocol/MessageTable.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace {

const std::string& nameLabel() {
    static const std::string label = toCP932("名前: ");
    return label;
}

const std::string& dateLabel() {
    static const std::string label = toCP932(" 投稿日:");
    return label;
}

constexpr std::string_view kSeparator =
    "\r\r_________________________________________________________\r";

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Whether text contains word, letters A-Z compared without case (how folder names are matched).
bool containsWord(std::string_view text, std::string_view word) {
    // ASCII only, whatever the locale: other bytes may be parts of multi-byte characters.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t start = 0; start + word.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < word.size() && lower(text[start + i]) == lower(word[i]))
            ++i;
        if (i == word.size())
            return true;
    }
    return false;
}

} // namespace

MessageBoard::MessageBoard(const AccountStoreSettings& settings) : mSettings(settings) {}

void MessageBoard::load() {
    std::string bytes;
    if (!readWholeFile(mSettings.newsPath, bytes)) {
        // A board that is there but cannot be read would be replaced by the next post.
        if (errno != ENOENT)
            logError("MessageBoard", __LINE__, "Error reading message board %s : %s",
                     mSettings.newsPath.c_str(), errorText(errno).c_str());
        mText.clear();
        return;
    }
    mText = toCarriageReturns(bytes);
}

bool MessageBoard::addPost(std::string_view displayName, std::string_view body, time_t now) {
    std::string board = postBlock(displayName, body, now);
    board += mText;
    // A file that exists keeps its mode; a new one gets the configured permissions.
    mode_t mode = static_cast<mode_t>(mSettings.filePermissions) & 0777;
    struct stat st {};
    if (::stat(mSettings.newsPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;
    if (!writeFileAtomically(mSettings.newsPath, board, mode)) {
        // Memory keeps what the file still holds, so the two never disagree.
        logError("MessageBoard", __LINE__, "Error writing message board %s : %s",
                 mSettings.newsPath.c_str(), errorText(errno).c_str());
        return false;
    }
    mText = std::move(board);
    return true;
}

std::string MessageBoard::postBlock(std::string_view displayName, std::string_view body,
                                    time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    // "%y/%m/%d/ %I:%M %p" as the C locale writes it, whatever locale the process runs in.
    int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d/ %02d:%02d %s\r\r", local.tm_year % 100,
                  local.tm_mon + 1, local.tm_mday, hour12, local.tm_min,
                  local.tm_hour < 12 ? "AM" : "PM");

    std::string block = nameLabel();
    block += displayName;
    block += dateLabel();
    block += stamp;
    block += toCarriageReturns(body);
    block += kSeparator;
    return block;
}

void MessageBoard::announcePost(HLServer& server, std::string_view displayName,
                                std::string_view body, time_t now) {
    HLPacket notice(TranNewsPosted);
    notice.addTextField(FieldData, postBlock(displayName, body, now));
    server.sendToAll(notice, readNewsFilter);
}

void MessageBoard::postUpload(HLServer& server, uint16_t userId, const std::string& localPath,
                              std::string_view itemName, uint64_t bytesPerSecond) {
    std::scoped_lock lock(server.serverLock());
    // "drop boxes" contains "drop box"; both are named for the reader.
    if (!server.config().upNewsCheck || containsWord(localPath, "drop boxes") ||
        containsWord(localPath, "drop box"))
        return;
    HLClient* uploader = server.findUser(userId);
    if (!uploader || !uploader->user().has(PostNews))
        return;
    std::string body = MessageTable::text(600);
    body += itemName;
    body += '\r';
    body += MessageTable::text(601);
    body += sizeText(bytesPerSecond);
    body += MessageTable::text(602);
    std::string name = uploader->displayName();
    if (addPost(name, body, std::time(nullptr)))
        announcePost(server, name, body, std::time(nullptr));
}
