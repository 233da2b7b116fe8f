#pragma once

#include "web/WebBackend.h"

class HLServer;

// The running server as the web pages see it. Every call takes the server lock for as long as it
// copies or changes what it needs; pages are built and sent without it.
class HLWebBackend : public WebBackend {
public:
    explicit HLWebBackend(HLServer& server) : mServer(server) {}

    bool isBanned(const WebPeer& peer) override;
    void loginFailed(const WebPeer& peer, const std::string& login) override;
    std::optional<WebAccount> checkAccount(const std::string& login,
                                           const std::string& password) override;
    WebStatus status() override;
    std::string boardText() override;
    std::vector<NewsTreeItem> threadedNews() override;
    // Newest articles of each category the pages show.
    static constexpr size_t kArticlesShown = 100;
    ServerConfig configuration() override;
    void applyConfiguration(const ConfigEdit& edit) override;
    void broadcast(const std::string& text) override;
    void stop() override;

private:
    HLServer& mServer;
};
