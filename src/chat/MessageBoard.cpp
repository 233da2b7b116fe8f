#include "chat/MessageBoard.h"

#include "accounts/HLDataBase.h"
#include "chat/ChatHost.h"
#include "chat/ChatMember.h"
#include "files/FileTree.h"
#include "files/SizeText.h"
#include "protocol/Charset.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "storage/AtomicFile.h"
#include "storage/Log.h"
#include "storage/TextFile.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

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

// How much of older fits behind a new post of newSize bytes within maxSize: the end of its last
// whole post that fits (0 when none does). dropped counts the posts behind that point; text after
// the last separator (a board written by hand) counts as one post.
size_t keptPrefix(std::string_view older, size_t newSize, size_t maxSize, size_t& dropped) {
    dropped = 0;
    if (newSize + older.size() <= maxSize)
        return older.size();
    const size_t room = maxSize > newSize ? maxSize - newSize : 0;
    size_t kept = 0;
    size_t start = 0;
    for (size_t found; (found = older.find(kSeparator, start)) != std::string_view::npos;) {
        start = found + kSeparator.size();
        if (start <= room)
            kept = start;
        else
            ++dropped;
    }
    if (start < older.size())
        ++dropped;
    return kept;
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
    size_t dropped = 0;
    board.append(mText, 0, keptPrefix(mText, board.size(), mSettings.maxNewsSize, dropped));
    if (!writeFileAtomically(mSettings.newsPath, board, mSettings.filePermissions)) {
        // Memory keeps what the file still holds, so the two never disagree.
        logError("MessageBoard", __LINE__, "Error writing message board %s : %s",
                 mSettings.newsPath.c_str(), errorText(errno).c_str());
        return false;
    }
    mText = std::move(board);
    if (dropped > 0)
        logServer("info", "message board reached max_news_size: " + std::to_string(dropped) +
                              (dropped == 1 ? " oldest post dropped" : " oldest posts dropped"));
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

void MessageBoard::announcePost(ChatHost& server, std::string_view displayName,
                                std::string_view body, time_t now) {
    HLPacket notice(TranNewsPosted);
    notice.addTextField(FieldData, postBlock(displayName, body, now));
    server.sendToNewsReaders(notice);
}

void MessageBoard::postUpload(ChatHost& server, const ChatMember& uploader,
                              const std::string& localPath, std::string_view itemName,
                              uint64_t bytesPerSecond) {
    // "drop boxes" contains "drop box"; both are named for the reader.
    if (!server.postsUploads() || nameContains(localPath, "drop boxes") ||
        nameContains(localPath, "drop box") || !uploader.mayPostNews())
        return;
    std::string body = MessageTable::text(600);
    body += itemName;
    body += '\r';
    body += MessageTable::text(601);
    body += sizeText(bytesPerSecond);
    body += MessageTable::text(602);
    std::string name = uploader.displayName();
    if (addPost(name, body, std::time(nullptr)))
        announcePost(server, name, body, std::time(nullptr));
}
