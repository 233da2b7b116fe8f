#pragma once

#include "accounts/AccessBits.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What the pages show, copied out of the server under the server lock so that a page is built
// and sent without it. Texts are the server's bytes (CP932 or whatever a client sent); the pages
// decode and escape them.

// The account of the request being served, filled by the authentication step.
struct WebAccount {
    std::string login;
    std::string name; // the account's full name, shown in the menu's title
    AccessBits access;
};

// One client session, in client-list order.
struct WebUser {
    uint16_t id = 0;
    uint16_t flags = 0; // UserFlags
    uint16_t icon = 0;
    std::string address;     // the session's address text
    std::string login;       // the account login
    std::string displayName; // as the user list shows it
    bool loggedIn = false;
    time_t loginTime = 0; // 0 until the user is listed
};

// One running transfer: the figures of its progress meter.
struct WebTransfer {
    std::string userName; // the display name kept in the transfer's record
    std::string itemName;
    uint64_t total = 0; // bytes
    uint64_t done = 0;  // bytes
    uint64_t speed = 0; // bytes per second
};

// Count and byte total of ended transfers that moved at least one byte.
struct WebTotals {
    uint32_t count = 0;
    uint64_t bytes = 0;
};

// The server's state for the index and status pages.
struct WebStatus {
    std::string serverName;
    time_t startTime = 0;         // seconds
    uint32_t connectionCount = 0; // sessions created since the start
    std::vector<WebUser> users;   // every session in the client list, logged in or not
    std::vector<WebTransfer> runningDownloads;
    uint32_t queuedDownloads = 0;
    std::vector<WebTransfer> runningUploads;
    WebTotals finishedDownloads;
    WebTotals finishedUploads;
};
