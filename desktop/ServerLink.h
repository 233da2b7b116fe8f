#pragma once

#include "config/ServerConfig.h"
#include "news/NewsTree.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the window reads and changes: the running server's state while a server exists, else
// the window's own copy of the settings and the files they name, so that what the operator
// saves is kept either way. Every reach into the server goes through withServer (its lifetime
// and its lock held, never a wait inside); the callers ask and tell the operator only after a
// call has returned. Used on the window's thread.
class ServerLink {
public:
    // The window's copy: the defaults, then the profile at profilePath.
    explicit ServerLink(std::string profilePath);
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // The running configuration (the window's copy is refreshed from it), else the copy.
    const ServerConfig& settings();

    // Runs change on the running configuration, saves it and lets the server apply it, or,
    // without a server, runs it on the window's copy and saves that. False when a file could
    // not be written (logged by the save).
    bool changeSettings(const std::function<void(ServerConfig& config)>& change);

    // The whole message board (CR line ends): the server's, else the news file's.
    std::string boardText();
    enum class BoardSave { Saved, Changed, Failed };
    // Replaces the board and the news file with text, unless the board is no longer expected:
    // then nothing changes, current receives the board as it is now and the answer is Changed.
    // Failed (errno set) when the news file could not be written; board and file then stay.
    BoardSave saveBoard(const std::string& text, const std::string& expected, std::string& current);

    // The threaded news for reading (bundles, categories, the newest articles of each), read
    // from its database whether a server runs or not; empty when there is none.
    std::vector<NewsTreeItem> threadedNews();

    // The ban list as the operator edits it, and its save (false: not written, list kept).
    std::string banListText();
    bool setBanListText(std::string_view text);

private:
    ServerConfig mConfig; // the window's copy
};
