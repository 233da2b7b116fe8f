// The pages of the web administration, as pure functions of what they show. Every value put
// into a page is decoded from CP932 (invalid bytes become U+FFFD) and HTML-escaped; the result
// is UTF-8.
#pragma once

#include "config/ServerConfig.h"
#include "news/NewsTree.h"
#include "web/WebSnapshot.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// utf8 with & < > " ' written as entities, safe in element content and in quoted attributes.
std::string htmlEscape(std::string_view utf8);
// Server bytes for a page: decoded from CP932, then escaped.
std::string htmlText(std::string_view cp932);

// The public summary at "/" and "index.html"; now is the local clock in seconds.
std::string indexPage(const WebStatus& status, time_t now);
// The menu: one link per access bit the account holds.
std::string menuPage(const WebAccount& account);
// Users (only listed ones) and running transfers; the frame alone without GetClientInfo.
std::string statusPage(const WebAccount& account, const WebStatus& status, time_t now);
// "12.5% of 4.0Mb at 1.0Kb/sec 1 min 2 secs remaining", "Stalled at ...", "... Connecting...".
std::string progressText(const WebTransfer& transfer);
// The message board with each CR made a paragraph mark, then the threaded news (its bundles and
// categories as nested lists, each category's threads with title, poster and date); the frame
// alone without ReadNews.
std::string newsPage(const WebAccount& account, std::string_view board,
                     const std::vector<NewsTreeItem>& threads = {});
// The configuration form filled from config; the frame alone without ModifyAccount. The
// database password is never shown.
std::string configPage(const WebAccount& account, const ServerConfig& config);
// The tracker list as the form's text area holds it (before decoding): "address:password\n"
// per entry.
std::string trackerListText(const std::vector<TrackerEntry>& trackers);
// The shutdown page: the question, or the answer once stopped is true; the frame alone
// without ModifyAccount.
std::string shutdownPage(const WebAccount& account, bool stopped);
// The answer to a path the site does not have.
std::string notFoundPage();
