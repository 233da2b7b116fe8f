/*
 * Gives the window one way to read and change settings, board, news and ban list, with or without
 * a running server. Most methods first try withServer; when it returns false, the callback has not
 * run and they fall back to mConfig and the files it names.
 */
#include "ServerLink.h"

#include "accounts/BanList.h"
#include "news/NewsStore.h"
#include "server/HLServer.h"
#include "server/ServerMain.h"
#include "storage/AtomicFile.h"
#include "storage/TextFile.h"

#include <cerrno>

ServerLink::ServerLink(std::string profilePath) {
    mConfig.profilePath = std::move(profilePath);
    mConfig.load();
}

const ServerConfig& ServerLink::settings() {
    // Copying under the lock lets the caller read the returned reference without it; the next call
    // may overwrite its contents.
    withServer([&](HLServer& server) { mConfig = server.config(); });
    return mConfig;
}

bool ServerLink::changeSettings(const std::function<void(ServerConfig& config)>& change) {
    bool saved = false;
    bool running = withServer([&](HLServer& server) {
        change(server.config());
        saved = server.config().save();
        server.configurationChanged();
        // Keeps the window's copy current, so that a later call without a server starts from these
        // values.
        mConfig = server.config();
    });
    if (!running) {
        change(mConfig);
        saved = mConfig.save();
    }
    return saved;
}

std::string ServerLink::boardText() {
    std::string text;
    if (!withServer([&](HLServer& server) { text = server.board().text(); })) {
        std::string bytes;
        // An unreadable file leaves the text empty.
        if (readWholeFile(mConfig.newsPath, bytes))
            text = toCarriageReturns(bytes);
    }
    return text;
}

ServerLink::BoardSave ServerLink::saveBoard(const std::string& text, const std::string& expected,
                                            std::string& current) {
    BoardSave result = BoardSave::Saved;
    int error = 0;
    bool running = withServer([&](HLServer& server) {
        MessageBoard& board = server.board();
        // Comparison, file write and board update share one hold of the lock, so no post can slip
        // in between. The file is written first: if that fails, the board in memory is still
        // unchanged.
        if (board.text() != expected) {
            current = board.text();
            result = BoardSave::Changed;
        } else if (!writeFileAtomically(server.config().newsPath, text)) {
            result = BoardSave::Failed;
            error = errno;
        } else {
            board.setText(text);
        }
    });
    if (!running && !writeFileAtomically(mConfig.newsPath, text)) {
        result = BoardSave::Failed;
        error = errno;
    }
    // errno is kept aside because releasing the server may change it; it is 0 unless the write
    // failed.
    errno = error;
    return result;
}

std::vector<NewsTreeItem> ServerLink::threadedNews() {
    // A reading connection of its own: the window waits on the disk, never the server lock.
    constexpr size_t kArticlesShown = 100;
    try {
        return NewsStore::openForReading(settings().threadedNewsPath)->tree(kArticlesShown);
    } catch (const NewsStoreError&) {
        return {};
    }
}

std::string ServerLink::banListText() {
    std::string text;
    if (!withServer([&](HLServer& server) { text = server.banList().text(); }))
        text = BanList(mConfig.banListPath).text();
    return text;
}

bool ServerLink::setBanListText(std::string_view text) {
    bool saved = false;
    if (!withServer([&](HLServer& server) { saved = server.banList().setText(text); }))
        saved = BanList(mConfig.banListPath).setText(text);
    return saved;
}
