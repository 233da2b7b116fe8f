/*
 * Builds the HTML of the web pages as strings from the state passed in; nothing here sends a page
 * or changes the server. Texts held as CP932 go through htmlText, which converts and escapes them,
 * while the news tree's names and titles need only htmlEscape. The page builders that take an
 * account test its access rights themselves and leave out what the account may not see. configPage
 * and trackerListText are the counterpart of readConfigForm: field names, units and number
 * notation must agree with what it reads.
 */
#include "web/WebPages.h"

#include "config/Version.h"
#include "files/SizeText.h"
#include "protocol/Charset.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// printf-style text for the numeric parts of the pages (values are never formats).
template <class... Args> std::string format(const char* fmt, Args... args) {
    // Longer results are cut to 255 characters, so texts of unbounded length, such as names, are
    // appended to the page directly instead.
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// A start that lies in the future, as after the clock was set back, counts as 0 instead of
// wrapping to a huge duration.
uint32_t secondsSince(time_t then, time_t now) {
    return now > then ? static_cast<uint32_t>(std::min<int64_t>(now - then, UINT32_MAX)) : 0;
}

// when in local time, as the strftime format writes it.
std::string localText(time_t when, const char* format) {
    struct tm local {};
    localtime_r(&when, &local);
    // The format's result must fit in 64 bytes with its terminator; strftime leaves the buffer
    // unspecified otherwise.
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// " Monday 12/21/2026 ": weekday and date, no clock time.
std::string localDateText(time_t now) {
    return localText(now, " %A %m/%d/%Y ");
}

// A total of 0 gives "0.0%" and avoids the division.
std::string percentText(uint64_t done, uint64_t total) {
    // In double: done * 100 overflows 32 bits from 43 MB on.
    return format("%.1f%%", total == 0
                                ? 0.0
                                : static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

// The type goes into the page unescaped, so it must be a plain literal; user and item names come
// from clients and are escaped.
std::string transferRows(const std::vector<WebTransfer>& transfers, const char* type) {
    std::string rows;
    for (const WebTransfer& t : transfers)
        rows += "<tr><td>" + htmlText(t.userName) + "</td><td>" + type + "</td><td>" +
                htmlText(t.itemName) + "</td><td>" + htmlText(progressText(t)) + "</td></tr>";
    return rows;
}

// Leaves the table row open: the caller adds the second cell and the closing tr.
std::string labelCell(const char* label) {
    return std::string("<tr><td align=right>") + label + "</td>";
}

// The value must arrive escaped, since it is placed between double quotes as it is. Callers pass
// either htmlText output or digits.
std::string textRow(const char* label, const char* name, int size, const std::string& value,
                    const char* after = "") {
    return labelCell(label) + "<td><input type=text name=" + name +
           " size=" + std::to_string(size) + " value=\"" + value + "\">" + after + "</td></tr>";
}

const char* const kSeparator = "<tr><td colspan=2><hr></td></tr>";

} // namespace

// Works byte by byte, which suits UTF-8: the bytes of a multi-byte character are 0x80 or above and
// never match a case. Both quote signs are replaced too, so the result also fits inside a quoted
// attribute.
std::string htmlEscape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string htmlText(std::string_view cp932) {
    return htmlEscape(cp932ToUtf8(cp932));
}

// Takes no account and tests no right, so it shows only the server's name, times, counts and
// totals, never a user or file name.
std::string indexPage(const WebStatus& status, time_t now) {
    std::string page = "<html><head><title>Kelda Server</title></head>";
    page += "<body><p>Welcome to " + htmlText(status.serverName) + "</p>";
    page += "Current local time is " + localDateText(now) + ".<br />";
    page += "The server has been up for " + durationText(secondsSince(status.startTime, now)) +
            ".<br />";
    // The casts matter: %u reads an unsigned int from the variable arguments, while size() returns
    // a size_t, which may be wider.
    page += format("%u users connected. %u connections total.<br />",
                   static_cast<unsigned>(status.users.size()), status.connectionCount);
    page += format("%u downloads active, %u queued, and %u uploads.<br />",
                   static_cast<unsigned>(status.runningDownloads.size()), status.queuedDownloads,
                   static_cast<unsigned>(status.runningUploads.size()));
    // Left out until something has finished, so a fresh server shows no line of zeros.
    if (status.finishedDownloads.count != 0)
        page += sizeText(status.finishedDownloads.bytes) +
                format(" transfered for %u downloads.<br />", status.finishedDownloads.count);
    if (status.finishedUploads.count != 0)
        page += sizeText(status.finishedUploads.bytes) +
                format(" transfered for %u uploads.<br />", status.finishedUploads.count);
    page += "<br /><a href=\"login.html\">Login</a>";
    page += std::string("<p>Varnel ") + kVarnelVersion + "</p></body></html>";
    return page;
}

// Offers only the links the account has rights for. The linked status, news, config and shutdown
// pages test the same rights again, so hiding a link here is not what guards them; a changed right
// must be changed in both places.
std::string menuPage(const WebAccount& account) {
    std::string page = "<html><title>Logged in as: " + htmlText(account.name) + "</title><body>";
    if (account.access.has(GetClientInfo))
        page += "<a href=\"status.html\">Server Status</a><br>";
    if (account.access.has(ReadNews))
        page += "<a href=\"news.html\">Server News</a><br>";
    if (account.access.has(ModifyAccount))
        page += "<a href=\"config.html\">Server Config</a><br>"
                "<a href=\"shutdown.html\">Shutdown Server</a><br>";
    if (account.access.has(Broadcast))
        page += "<br><form action=broadcast.html method=post>"
                "<input type=text name=message size=30>"
                " <input type=submit value=Broadcast></form><br>";
    page += "</body></html>";
    return page;
}

// Three states: a nonzero speed shows the rate and the time left, no speed with some bytes done
// reads as stalled, and neither as connecting. With 250 of 1000 bytes done at 50 per second, the
// percentage is 25.0% and the time left 15 seconds.
std::string progressText(const WebTransfer& t) {
    if (t.speed != 0) {
        // The comparison guards the unsigned subtraction: with done beyond total it would wrap to
        // an enormous time. The division is covered by the test of speed above.
        uint64_t left = t.done < t.total ? (t.total - t.done) / t.speed : 0;
        return percentText(t.done, t.total) + " of " + sizeText(t.total) + " at " +
               sizeText(t.speed) + "/sec " +
               durationText(static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX))) +
               " remaining";
    }
    if (t.done != 0)
        return "Stalled at " + percentText(t.done, t.total) + " of " + sizeText(t.total);
    return sizeText(t.total) + " Connecting...";
}

std::string statusPage(const WebAccount& account, const WebStatus& status, time_t now) {
    std::string page = "<html><title>Server Status</title><body>";
    if (account.access.has(GetClientInfo)) {
        page += "<table border=1 cellpadding=2 cellspacing=1>"
                "<tr><td>ID</td><td>Status</td><td>Icon</td><td>Address</td>"
                "<td>Login</td><td>Name</td><td>Time</td></tr>";
        for (const WebUser& u : status.users) {
            // Connections without a finished login have no login time to count from. They still
            // add to the user count of the index page, which takes the size of the whole list.
            if (!u.loggedIn || u.loginTime == 0)
                continue;
            // The braces widen the small integers to the unsigned int that %u expects and would
            // not compile for a type that could lose bits.
            page += format("<tr><td>%u</td><td>%u</td><td>%u</td>", unsigned{u.id},
                           unsigned{u.flags}, unsigned{u.icon});
            page += "<td>" + htmlText(u.address) + "</td><td>" + htmlText(u.login) + "</td><td>" +
                    htmlText(u.displayName) + "</td><td>" +
                    durationText(secondsSince(u.loginTime, now)) + "</td></tr>";
        }
        page += "</table><table border=1 cellpadding=2 cellspacing=1>"
                "<tr><td>User</td><td>Type</td><td>File</td><td>Progress</td></tr>";
        page += transferRows(status.runningDownloads, "Download");
        page += transferRows(status.runningUploads, "Upload");
        page += "</table>";
    }
    page += "</body></html>";
    return page;
}

namespace {

std::string postedText(time_t when) {
    return localText(when, "%Y-%m-%d %H:%M");
}

// A category's threads: one list per depth, each reply inside its parent's item.
std::string threadList(const NewsTreeItem& category) {
    // Walks the lines in display order and tracks depth by the number of open lists. An item is
    // left open after its text, because only the next line tells whether a reply list belongs
    // inside it. Depths 0, 1, 0 for A, B, C give ul, li A, ul, li B, then the closing of B, its
    // list and A, then li C, and at the end the closing of C and the outer list.
    std::string html;
    size_t open = 0; // lists open below the category's own; the last item of each stays open
    for (const ThreadLine& line : threadLines(category.articles)) {
        const NewsTreeArticle& a = category.articles[line.article];
        // A line of depth d needs d + 1 open lists. Fewer are open when it is the first line or a
        // reply to the line before, whose item must then stay open around the new list.
        if (open < line.depth + 1) {
            for (; open < line.depth + 1; ++open)
                html += "<ul>";
        } else {
            // Same depth or shallower: the previous item ends here. Each level left behind then
            // closes its list and the parent item that contained it.
            html += "</li>";
            for (; open > line.depth + 1; --open)
                html += "</ul></li>";
        }
        html += "<li>" + htmlEscape(a.title) + " &mdash; " + htmlEscape(a.poster) + ", " +
                postedText(a.posted);
    }
    // Each list still open has one open item, so both are closed per level; without articles
    // nothing was opened and the result is empty.
    for (; open > 0; --open)
        html += "</li></ul>";
    return html;
}

// Calls itself for the children of a bundle, so the lists nest as deep as the bundles do. A
// category shows articleCount as its number, which is independent of how many articles are listed
// below it.
std::string newsTree(const std::vector<NewsTreeItem>& items) {
    std::string html = "<ul>";
    for (const NewsTreeItem& item : items) {
        if (item.kind == NewsItemKind::Bundle)
            html += "<li><b>" + htmlEscape(item.name) + "</b>" + newsTree(item.children) + "</li>";
        else
            html += "<li><i>" + htmlEscape(item.name) + "</i> (" +
                    std::to_string(item.articleCount) + ")" + threadList(item) + "</li>";
    }
    return html + "</ul>";
}

} // namespace

// Combines the flat message board and the threaded news under the one ReadNews right; without it
// neither text reaches the page.
std::string newsPage(const WebAccount& account, std::string_view board,
                     const std::vector<NewsTreeItem>& threads) {
    std::string page = "<html><title>News</title><body><div style=\"width: 450px\">";
    if (account.access.has(ReadNews)) {
        // Escaped first, so that only these marks are markup.
        for (char c : htmlText(board)) {
            // The board's line ends are CR, the form that wireTextOf produces; escaping leaves
            // that byte alone, so it can still be found here.
            if (c == '\r')
                page += "<p>";
            else
                page += c;
        }
        if (!threads.empty())
            page += "<hr><h3>Threaded news</h3>" + newsTree(threads);
    }
    page += "</div></html></body>";
    return page;
}

// Writes the notation that formTrackerList reads. An entry without a password becomes "host:", and
// the empty piece after the colon is skipped on the way back. readConfigForm also compares against
// this text, so a change of notation affects both the page and the detection of changes.
std::string trackerListText(const std::vector<TrackerEntry>& trackers) {
    std::string text;
    for (const TrackerEntry& t : trackers)
        text += t.address + ":" + t.pass + "\n";
    return text;
}

// Every field name here is looked up by readConfigForm, which ignores an absent field except for
// the checkbox. A renamed text or number field would thus silently stop being saved.
std::string configPage(const WebAccount& account, const ServerConfig& c) {
    std::string page = "<html><title>Server Config</title><body>";
    if (account.access.has(ModifyAccount)) {
        auto number = [](uint32_t v) { return std::to_string(v); };
        // The leading 0 makes formInteger read the number back as octal: 493 is shown as "0755"
        // and returns as 493. Without it, "755" would be taken as decimal.
        auto octal = [](uint32_t v) { return format("0%o", v); };
        page += "<form action=reconfig.html method=post>"
                "<table border=0 cellspacing=0 cellpadding=2>";
        page += textRow("Server Name:", "serverName", 32, htmlText(c.name));
        page += textRow("Server Description:", "serverDescription", 32, htmlText(c.description));
        page += textRow("Server Port:", "serverPort", 6, number(c.port));
        page += textRow("Max Users:", "maxUsers", 6, number(c.maxUsers));
        page += textRow("Max Downloads:", "maxDownloads", 6, number(c.maxDownloads));
        page += textRow("Max Uploads:", "maxUploads", 6, number(c.maxUploads));
        page += kSeparator;
        page += textRow("Root Path:", "rootPath", 32, htmlText(c.filesPath));
        page += textRow("Agreement Path:", "agreementPath", 32, htmlText(c.agreePath));
        page += textRow("News Path:", "newsPath", 32, htmlText(c.newsPath));
        page += textRow("Accounts Path:", "accountsPath", 32, htmlText(c.accountDirPath));
        page += textRow("Logs Path:", "logsPath", 32, htmlText(c.logPath));
        page += kSeparator;
        page += textRow("Database Address:", "databaseAddress", 20, htmlText(c.dbAddress));
        page += textRow("Database User:", "databaseUser", 20, htmlText(c.dbUser));
        // The stored password is not put into the page; the blank field comes back blank and
        // readConfigForm then keeps the setting.
        page += labelCell("Database Password:") +
                "<td><input type=password name=databasePassword size=20 value=\"\"></td></tr>";
        page += textRow("Database Name:", "databaseName", 20, htmlText(c.dbName));
        // A browser sends value 1 when the box is ticked and nothing at all when it is not, which
        // is why readConfigForm treats absence as an answer.
        page += labelCell("Database Read Only:") + "<td><input type=checkbox " +
                (c.dbReadOnly ? "checked " : "") +
                "name=databaseReadOnly size=20 value=1></td></tr>";
        page += kSeparator;
        // Whole minutes, rounded down; the divisor must equal the scale of this field in
        // kNumberFields.
        page += textRow("Idle Timeout:", "idleTimeout", 3, number(c.idleTime / 60), " minutes");
        page += textRow("Temp Ban Timeout:", "banTimeout", 3, number(c.banTime / 60), " minutes");
        page += textRow("Directory Permissions:", "dirPermissions", 5, octal(c.dirPermissions));
        page += textRow("File Permissions:", "filePermissions", 5, octal(c.filePermissions));
        page += labelCell("Socks Detection Level:") + "<td><select name=socksDetectLevel>";
        // The index is the number stored in socksDetect, so the order is fixed. A fourth level
        // would also need the loop bound here and the cap of 2 in readConfigForm raised.
        const char* const levels[] = {"Off", "Report", "Ban"};
        for (unsigned level = 0; level < 3; ++level)
            page += format("<option %svalue=%u>%s</option>",
                           c.socksDetect == level ? "selected " : "", level, levels[level]);
        page += std::string("</select></td></tr>") + kSeparator;
        page += "<tr valign=top><td align=right>Tracker List:</td>"
                "<td><textarea cols=32 rows=5 name=trackerList>" +
                htmlText(trackerListText(c.trackers)) + "</textarea></td></tr>";
        page += kSeparator;
        page += "<tr><td><input type=submit value=\"Save Config\"></td></tr></table></form>";
    }
    page += "</body></html>";
    return page;
}

// The flag only chooses between the question and the final notice; the stop itself is not made
// here. The Yes button carries the name confirm, which tells a confirmed post from a plain
// request, while No posts to the login page.
std::string shutdownPage(const WebAccount& account, bool stopped) {
    std::string page = "<html><title>Shutdown</title><body>";
    if (account.access.has(ModifyAccount)) {
        if (stopped)
            page += "The server has been shutdown.";
        else
            page += "<table><form action=shutdown.html method=post>"
                    "<tr><td colspan=2>Are you sure you want to shutdown?</td></tr>"
                    "<tr><td><input type=submit name=confirm value=\" Yes \"></form></td>"
                    "<td><form action=login.html method=post>"
                    "<input type=submit value=\" No \"></form></td></tr></table>";
    }
    page += "</body></html>";
    return page;
}

std::string notFoundPage() {
    return "<html><title>Not Found</title><body>The page was not found.</body></html>";
}
