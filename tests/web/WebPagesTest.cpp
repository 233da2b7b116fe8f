#include "web/WebPages.h"
#include "config/Version.h"

#include "support/LocalTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

WebAccount accountWith(std::vector<unsigned> bits, std::string name = "Operator") {
    WebAccount account{"op", std::move(name), {}};
    for (unsigned bit : bits)
        account.access.set(bit);
    return account;
}

const time_t kNow = localTime(2026, 12, 21, 13, 0); // a Monday

WebStatus sampleStatus() {
    WebStatus s;
    s.serverName = "Tea & \"Cake\" <Room>";
    s.startTime = kNow - (86400 + 2 * 3600 + 5);
    s.connectionCount = 7;
    s.users = {
        {3, 2, 128, "127.0.0.5", "admin", "<img src=x onerror=alert(1)>", true, kNow - 65},
        {4, 0, 129, "127.0.0.6", "guest", "half-way", true, 0}, // logged in, not yet listed
        {5, 0, 130, "127.0.0.7", "", "new", false, 0},          // still at the handshake
    };
    s.runningDownloads = {{"al'ice", "a&b.txt", 2048, 512, 0}, {"bob", "c.bin", 100, 0, 0}};
    s.queuedDownloads = 1;
    s.runningUploads = {{"carol", "\x82\xa0.txt", 4000000000u, 3000000000u, 1048576}};
    s.finishedDownloads = {3, 1536};
    return s;
}

TEST(WebPages, IndexSummarisesTheServerAndEscapesItsName) {
    WebStatus s = sampleStatus();
    EXPECT_EQ(indexPage(s, kNow), "<html><head><title>Kelda Server</title></head>"
                                  "<body><p>Welcome to Tea &amp; &quot;Cake&quot; &lt;Room&gt;</p>"
                                  "Current local time is  Monday 12/21/2026 .<br />"
                                  "The server has been up for 1 day 2 hrs 5 secs.<br />"
                                  "3 users connected. 7 connections total.<br />"
                                  "2 downloads active, 1 queued, and 1 uploads.<br />"
                                  "1.5Kb transfered for 3 downloads.<br />"
                                  "<br /><a href=\"login.html\">Login</a>"
                                  "<p>Varnel " +
                                      std::string(kVarnelVersion) + "</p></body></html>");

    s.finishedDownloads = {};
    s.finishedUploads = {2, 3 * 1024 * 1024};
    std::string page = indexPage(s, kNow);
    EXPECT_EQ(page.find("downloads.<br />"), std::string::npos);
    EXPECT_NE(page.find("1 uploads.<br />3.0Mb transfered for 2 uploads.<br /><br />"),
              std::string::npos);
}

TEST(WebPages, MenuHasOneLinkPerAccessBit) {
    const std::string status = "<a href=\"status.html\">Server Status</a><br>";
    const std::string news = "<a href=\"news.html\">Server News</a><br>";
    const std::string config = "<a href=\"config.html\">Server Config</a><br>"
                               "<a href=\"shutdown.html\">Shutdown Server</a><br>";
    const std::string broadcast = "<br><form action=broadcast.html method=post>"
                                  "<input type=text name=message size=30>"
                                  " <input type=submit value=Broadcast></form><br>";
    struct Case {
        std::vector<unsigned> bits;
        std::string links;
    } cases[] = {
        {{}, ""},
        {{GetClientInfo}, status},
        {{ReadNews}, news},
        {{ModifyAccount}, config},
        {{Broadcast}, broadcast},
        {{CreateAccount, DownloadFile, ReadChat}, ""}, // bits without a page
        {{Broadcast, ReadNews, GetClientInfo, ModifyAccount}, status + news + config + broadcast},
    };
    for (const Case& c : cases)
        EXPECT_EQ(menuPage(accountWith(c.bits, "O'Neil & <co>")),
                  "<html><title>Logged in as: O&#39;Neil &amp; &lt;co&gt;</title><body>" + c.links +
                      "</body></html>")
            << c.bits.size();
}

TEST(WebPages, StatusListsListedUsersAndRunningTransfers) {
    EXPECT_EQ(statusPage(accountWith({GetClientInfo}), sampleStatus(), kNow),
              "<html><title>Server Status</title><body>"
              "<table border=1 cellpadding=2 cellspacing=1>"
              "<tr><td>ID</td><td>Status</td><td>Icon</td><td>Address</td>"
              "<td>Login</td><td>Name</td><td>Time</td></tr>"
              "<tr><td>3</td><td>2</td><td>128</td><td>127.0.0.5</td><td>admin</td>"
              "<td>&lt;img src=x onerror=alert(1)&gt;</td><td>1 min 5 secs</td></tr>"
              "</table><table border=1 cellpadding=2 cellspacing=1>"
              "<tr><td>User</td><td>Type</td><td>File</td><td>Progress</td></tr>"
              "<tr><td>al&#39;ice</td><td>Download</td><td>a&amp;b.txt</td>"
              "<td>Stalled at 25.0% of 2.0Kb</td></tr>"
              "<tr><td>bob</td><td>Download</td><td>c.bin</td><td>100 bytes Connecting...</td></tr>"
              "<tr><td>carol</td><td>Upload</td><td>\xE3\x81\x82.txt</td>"
              "<td>75.0% of 3.7Gb at 1.0Mb/sec 15 mins 53 secs remaining</td></tr>"
              "</table></body></html>");
    EXPECT_EQ(statusPage(accountWith({ReadNews, ModifyAccount}), sampleStatus(), kNow),
              "<html><title>Server Status</title><body></body></html>");
}

TEST(WebPages, ProgressOfLargeTransfersDoesNotOverflow) {
    struct Case {
        WebTransfer transfer;
        const char* text;
    } cases[] = {
        {{"", "", 4000000000u, 3000000000u, 1048576},
         "75.0% of 3.7Gb at 1.0Mb/sec 15 mins 53 secs remaining"},
        {{"", "", 4294967295u, 4294967295u, 0}, "Stalled at 100.0% of 4.0Gb"},
        {{"", "", 100000000u, 50000000u, 0}, "Stalled at 50.0% of 95.4Mb"},
        {{"", "", 0, 0, 0}, "0 byte Connecting..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressText(c.transfer), c.text);
}

TEST(WebPages, BoardIsEscapedBeforeItsLineEndsBecomeParagraphs) {
    const std::string board = "a\"b<c>&d\r\r<p>\x82\xa0\xff!";
    EXPECT_EQ(newsPage(accountWith({ReadNews}), board),
              "<html><title>News</title><body><div style=\"width: 450px\">"
              "a&quot;b&lt;c&gt;&amp;d<p><p>&lt;p&gt;\xE3\x81\x82\xEF\xBF\xBD!"
              "</div></html></body>");
    EXPECT_EQ(newsPage(accountWith({GetClientInfo}), board),
              "<html><title>News</title><body><div style=\"width: 450px\"></div></html></body>");
}

TEST(WebPages, ThreadedNewsFollowsTheBoardAsNestedListsEscaped) {
    NewsTreeItem category{NewsItemKind::Category, "<i>Cat", 4, {}, {}};
    const time_t when = 1700000000;
    // 3 answers 1, 4 answers 3; 2 starts a thread of its own; 9 answers an article not shown.
    category.articles = {{1, 0, when, "Hi & bye", "al\"ice"},
                         {2, 0, when, "two", "bob"},
                         {3, 1, when, "Re: <b>", "bob"},
                         {4, 3, when, "deeper", "al"},
                         {9, 8, when, "lost", "al"}};
    NewsTreeItem bundle{NewsItemKind::Bundle, "B&B", 1, {category}, {}};
    char date[32];
    struct tm local {};
    localtime_r(&when, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
    // Each "@" stands for the date.
    std::string expected =
        "<html><title>News</title><body><div style=\"width: 450px\">board"
        "<hr><h3>Threaded news</h3><ul><li><b>B&amp;B</b><ul><li><i>&lt;i&gt;Cat</i> (4)"
        "<ul><li>Hi &amp; bye &mdash; al&quot;ice, @"
        "<ul><li>Re: &lt;b&gt; &mdash; bob, @"
        "<ul><li>deeper &mdash; al, @</li></ul></li></ul></li>"
        "<li>two &mdash; bob, @</li>"
        "<li>lost &mdash; al, @</li></ul>"
        "</li></ul></li></ul></div></html></body>";
    for (size_t at; (at = expected.find('@')) != std::string::npos;)
        expected.replace(at, 1, date);
    EXPECT_EQ(newsPage(accountWith({ReadNews}), "board", {bundle}), expected);
    EXPECT_EQ(newsPage(accountWith({GetClientInfo}), "", {bundle}),
              "<html><title>News</title><body><div style=\"width: 450px\"></div></html></body>");
}

ServerConfig sampleConfig() {
    ServerConfig c;
    c.name = "a\"b<c>&d";
    c.description = "\x82\xa0";
    c.port = 5500;
    c.maxUsers = 50;
    c.maxDownloads = 5;
    c.maxUploads = 3;
    c.dbUser = "db";
    c.dbPassword = "secret";
    c.dbName = "hl";
    c.dbReadOnly = true;
    c.idleTime = 600;
    c.banTime = 3600;
    c.dirPermissions = 0755;
    c.filePermissions = 0644;
    c.socksDetect = 1;
    c.trackers = {{"one.test", "pw"}, {"<two>", ""}};
    return c;
}

TEST(WebPages, ConfigFormShowsEveryFieldInItsFormat) {
    EXPECT_EQ(
        configPage(accountWith({ModifyAccount}), sampleConfig()),
        "<html><title>Server Config</title><body>"
        "<form action=reconfig.html method=post><table border=0 cellspacing=0 cellpadding=2>"
        "<tr><td align=right>Server Name:</td><td><input type=text name=serverName size=32 "
        "value=\"a&quot;b&lt;c&gt;&amp;d\"></td></tr>"
        "<tr><td align=right>Server Description:</td><td><input type=text "
        "name=serverDescription size=32 value=\"\xE3\x81\x82\"></td></tr>"
        "<tr><td align=right>Server Port:</td><td><input type=text name=serverPort size=6 "
        "value=\"5500\"></td></tr>"
        "<tr><td align=right>Max Users:</td><td><input type=text name=maxUsers size=6 "
        "value=\"50\"></td></tr>"
        "<tr><td align=right>Max Downloads:</td><td><input type=text name=maxDownloads size=6 "
        "value=\"5\"></td></tr>"
        "<tr><td align=right>Max Uploads:</td><td><input type=text name=maxUploads size=6 "
        "value=\"3\"></td></tr>"
        "<tr><td colspan=2><hr></td></tr>"
        "<tr><td align=right>Root Path:</td><td><input type=text name=rootPath size=32 "
        "value=\"files/\"></td></tr>"
        "<tr><td align=right>Agreement Path:</td><td><input type=text name=agreementPath "
        "size=32 value=\"data/Agreement.txt\"></td></tr>"
        "<tr><td align=right>News Path:</td><td><input type=text name=newsPath size=32 "
        "value=\"data/MessageBoard.txt\"></td></tr>"
        "<tr><td align=right>Accounts Path:</td><td><input type=text name=accountsPath size=32 "
        "value=\"Users/\"></td></tr>"
        "<tr><td align=right>Logs Path:</td><td><input type=text name=logsPath size=32 "
        "value=\"log/\"></td></tr>"
        "<tr><td colspan=2><hr></td></tr>"
        "<tr><td align=right>Database Address:</td><td><input type=text name=databaseAddress "
        "size=20 value=\"localhost\"></td></tr>"
        "<tr><td align=right>Database User:</td><td><input type=text name=databaseUser size=20 "
        "value=\"db\"></td></tr>"
        "<tr><td align=right>Database Password:</td><td><input type=password "
        "name=databasePassword size=20 value=\"\"></td></tr>"
        "<tr><td align=right>Database Name:</td><td><input type=text name=databaseName size=20 "
        "value=\"hl\"></td></tr>"
        "<tr><td align=right>Database Read Only:</td><td><input type=checkbox checked "
        "name=databaseReadOnly size=20 value=1></td></tr>"
        "<tr><td colspan=2><hr></td></tr>"
        "<tr><td align=right>Idle Timeout:</td><td><input type=text name=idleTimeout size=3 "
        "value=\"10\"> minutes</td></tr>"
        "<tr><td align=right>Temp Ban Timeout:</td><td><input type=text name=banTimeout size=3 "
        "value=\"60\"> minutes</td></tr>"
        "<tr><td align=right>Directory Permissions:</td><td><input type=text "
        "name=dirPermissions size=5 value=\"0755\"></td></tr>"
        "<tr><td align=right>File Permissions:</td><td><input type=text name=filePermissions "
        "size=5 value=\"0644\"></td></tr>"
        "<tr><td align=right>Socks Detection Level:</td><td><select name=socksDetectLevel>"
        "<option value=0>Off</option><option selected value=1>Report</option>"
        "<option value=2>Ban</option></select></td></tr><tr><td colspan=2><hr></td></tr>"
        "<tr valign=top><td align=right>Tracker List:</td>"
        "<td><textarea cols=32 rows=5 name=trackerList>one.test:pw\n&lt;two&gt;:\n"
        "</textarea></td></tr>"
        "<tr><td colspan=2><hr></td></tr>"
        "<tr><td><input type=submit value=\"Save Config\"></td></tr></table></form>"
        "</body></html>");
}

TEST(WebPages, ConfigFormNeverShowsTheDatabasePasswordAndMarksOneLevelAtMost) {
    ServerConfig c = sampleConfig();
    c.dbPassword = "hunter2";
    c.dbReadOnly = false;
    c.socksDetect = 7; // out of range: nothing is marked
    std::string page = configPage(accountWith({ModifyAccount}), c);
    EXPECT_EQ(page.find("hunter2"), std::string::npos);
    EXPECT_EQ(page.find("selected"), std::string::npos);
    EXPECT_NE(page.find("<input type=checkbox name=databaseReadOnly"), std::string::npos);
    EXPECT_EQ(configPage(accountWith({ReadNews}), c),
              "<html><title>Server Config</title><body></body></html>");
}

TEST(WebPages, ShutdownAsksThenAnswers) {
    WebAccount admin = accountWith({ModifyAccount});
    EXPECT_EQ(shutdownPage(admin, false),
              "<html><title>Shutdown</title><body>"
              "<table><form action=shutdown.html method=post>"
              "<tr><td colspan=2>Are you sure you want to shutdown?</td></tr>"
              "<tr><td><input type=submit name=confirm value=\" Yes \"></form></td>"
              "<td><form action=login.html method=post>"
              "<input type=submit value=\" No \"></form></td></tr></table>"
              "</body></html>");
    EXPECT_EQ(shutdownPage(admin, true),
              "<html><title>Shutdown</title><body>The server has been shutdown.</body></html>");
    EXPECT_EQ(shutdownPage(accountWith({Broadcast}), false),
              "<html><title>Shutdown</title><body></body></html>");
}

} // namespace
