#pragma once

#include "config/ServerConfig.h"
#include "news/NewsTree.h"
#include "web/ConfigForm.h"
#include "web/WebSnapshot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The address a request comes from.
struct WebPeer {
    uint32_t address = 0; // IPv4, network byte order
    std::string text;     // dotted
};

// What the web pages need from the server. The server core implements it.
//
// Threads and locks: every call comes on the web thread (the one that drives the HTTP daemon),
// one at a time, while a request is being served. The web side holds no lock of its own during
// a call and never holds the server lock: each call takes the server lock itself, copies or
// changes what it needs, and lets it go before it returns. No call may wait for the web server
// (its stop, or a request): the web thread is the one waiting for the answer.
class WebBackend {
public:
    virtual ~WebBackend() = default;

    // Whether the protocol port would refuse a connection from this address now: a ban of the
    // ban table (automatic or an administrator's) or a pattern of the ban list.
    virtual bool isBanned(const WebPeer& peer) = 0;

    // Counts a refused login of the pages (login as it was tried) toward the rule of failed
    // protocol logins: failures of both ports add up per address, and the one that bans bans
    // the address for ban_time on every port.
    virtual void loginFailed(const WebPeer& peer, const std::string& login) = 0;

    // The account with this login whose stored password equals password byte for byte, or none
    // when there is no such account or the password differs. The web side has already refused
    // "guest" and empty passwords.
    virtual std::optional<WebAccount> checkAccount(const std::string& login,
                                                   const std::string& password) = 0;

    // Users, transfers and counters for the index and status pages.
    virtual WebStatus status() = 0;

    // The whole message-board text.
    virtual std::string boardText() = 0;

    // The threaded news for reading: every bundle and category, with the newest articles of
    // each category. Empty when the server has none.
    virtual std::vector<NewsTreeItem> threadedNews() = 0;

    // A copy of the running configuration, as the form shows it.
    virtual ServerConfig configuration() = 0;

    // Lays edit onto the running configuration (applyConfigEdit), writes the configuration
    // file and applies what takes effect at once (configurationChanged). Called for every
    // accepted post of the form, also one that changes nothing.
    virtual void applyConfiguration(const ConfigEdit& edit) = 0;

    // Sends TranBroadcast with FieldData = text (CP932 bytes) to every listed client.
    virtual void broadcast(const std::string& text) = 0;

    // Stops the server (the server's own stop: it returns at once). Comes after the answer of
    // the confirmed shutdown page has been sent. The server later stops this web server from
    // its own thread, without the server lock.
    virtual void stop() = 0;
};
