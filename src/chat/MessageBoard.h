#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

class ChatHost;
class ChatMember;
struct AccountStoreSettings;

// The message board: one text in memory, newest post first, with CR line ends, mirrored to the
// news file. Not thread-safe: callers hold the server lock.
class MessageBoard {
public:
    // settings must outlive the board; the news path and file permissions are read at each call.
    explicit MessageBoard(const AccountStoreSettings& settings);
    MessageBoard(const MessageBoard&) = delete;
    MessageBoard& operator=(const MessageBoard&) = delete;

    // Replaces the board with the news file's bytes, CR LF and lone LF turned into CR. A missing,
    // unreadable or empty file gives an empty board.
    void load();

    // Puts the post block of displayName, body and now in front of the board and writes the whole
    // board to the news file, replacing it atomically. A board that would pass max_news_size
    // loses its oldest whole posts from the end (the new post always stays), and the server log
    // says how many. When the file cannot be written the board stays as it was, the failure is
    // logged and the result is false.
    bool addPost(std::string_view displayName, std::string_view body, time_t now);

    // The whole board.
    const std::string& text() const noexcept { return mText; }
    // Replaces the board in memory only; whoever calls this writes the news file.
    void setText(std::string text) { mText = std::move(text); }

    // The block one post adds: name line with the local time, the body with CR line ends and
    // the separator line. Server texts in it are CP932 bytes; the name and body pass unchanged.
    static std::string postBlock(std::string_view displayName, std::string_view body, time_t when);

    // Tells every listed reader of the board (the poster included) of a post, as TranNewsPosted
    // with a block built for now.
    static void announcePost(ChatHost& server, std::string_view displayName, std::string_view body,
                             time_t now);

    // After a complete upload of itemName to localPath by uploader: when up_news_check is on,
    // the path is outside every drop box and the uploader holds PostNews, posts the upload and
    // announces it. Under the server lock, any thread.
    void postUpload(ChatHost& server, const ChatMember& uploader, const std::string& localPath,
                    std::string_view itemName, uint64_t bytesPerSecond);

private:
    const AccountStoreSettings& mSettings;
    std::string mText; // CR line ends; newest post first
};
