/*
 * Checks how the server's settings travel between memory and disk: the profile with its sections,
 * the login message and the ratio table. Most tests write a profile into a folder of their own,
 * load it, and compare the whole record with a default one changed in the expected place, so a
 * value that lands in a wrong field shows as well. The save tests go the other way and compare the
 * lines written. The last tests take the lower layers by themselves: line end conversion, text
 * files and the profile parser.
 */
#include "config/ServerConfig.h"
#include "config/ProfileFile.h"
#include "storage/Log.h"
#include "storage/TextFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The non-blank lines of a file, to compare what a save wrote without its blank-line layout.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // One CR before the LF is taken off, so profiles with Windows and Unix line ends compare
        // equal.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        // Steps over the LF. After a last line without one, start ends up past the size, which
        // ends the loop.
        start = end + 1;
    }
    return lines;
}

// The lines a save of a default record writes to a fresh profile, in their order.
std::vector<std::string> defaultSaveLines() {
    // The times are in minutes here, while the record holds seconds: idle_time=10 stands for 600.
    // Settings that a load accepts but a save does not add, such as io_threads or the web limits,
    // are absent. A new key that is saved has to be entered at its place, since the tests compare
    // the order too.
    return {"[ServerConfig]",
            "port=5500",
            "name=Varnel",
            "description=A Varnel Server",
            "version=123",
            "user_id=0",
            "group_id=0",
            "max_download=50",
            "max_upload=50",
            "max_users=50",
            "max_client_per_addr=3",
            "files_path=files/",
            "log_path=log/",
            "news_path=data/MessageBoard.txt",
            "news_dir_path=data/news/",
            "agree_path=data/Agreement.txt",
            "account_dir_path=Users/",
            "socks_detect=0",
            "idle_time=10",
            "ban_time=60",
            "max_upload_speed=0",
            "max_download_speed=0",
            "use_rate=0",
            "greeting_check=0",
            "up_chat_check=0",
            "tracker_count=0",
            "command_check=0",
            "guest_command_check=0",
            "login_pm_check=0",
            "guest_pm_check=0",
            "up_news_check=0",
            "max_news_size=1048576",
            "max_send_queue=16777216"};
}

// Every test keeps its files in a folder of its own, named through the record's paths.
class ServerConfigTest : public ::testing::Test {
protected:
    // The three files that these tests load and save are moved into the test's folder, so that no
    // run touches files in the working directory. The other paths keep their relative defaults and
    // are only compared as text.
    ServerConfig fresh() const {
        ServerConfig config;
        config.profilePath = mDir / "varnel.ini";
        config.loginMessagePath = mDir / "login_pm.txt";
        config.rateTablePath = mDir / "rate.conf";
        return config;
    }

    // Writes only the profile. The login message and the ratio table are absent unless the test
    // makes them, and so keep their defaults.
    ServerConfig loaded(const std::string& profile) const {
        writeFile(mDir / "varnel.ini", profile);
        ServerConfig config = fresh();
        config.load();
        return config;
    }

    std::string profileText() const { return fileContents(mDir / "varnel.ini"); }

    TempDir mDir;
};

TEST_F(ServerConfigTest, NoFilesGiveTheDefaults) {
    ServerConfig config = fresh();
    // Set before the load to show what a load resets: the tracker list is emptied although there
    // is no profile, but the ratio text stays.
    config.trackers = {{"127.0.0.2", ""}};
    config.rateTableText = "kept\r\n";
    config.load();

    ServerConfig expected = fresh();
    expected.rateTableText = "kept\r\n"; // a missing rate.conf keeps the text
    EXPECT_TRUE(config == expected);
    EXPECT_EQ(config.port, 5500);
    EXPECT_EQ(config.name, "Varnel");
    // The defaults are 10 and 60 minutes, held as seconds: 10 x 60 = 600 and 60 x 60 = 3600.
    EXPECT_EQ(config.idleTime, 600u);
    EXPECT_EQ(config.banTime, 3600u);
    EXPECT_EQ(config.maxClientPerAddr, 3u);
    EXPECT_TRUE(config.trackers.empty());
    EXPECT_EQ(config.loginMessage, "Welcome...");
    EXPECT_EQ(config.maxSendQueue, 16777216u);
    EXPECT_EQ(config.filePermissions, 0777u);
    EXPECT_EQ(config.dbAddress, "localhost");
}

// Unset, the transfer connections of an address follow its protocol connections.
TEST_F(ServerConfigTest, TransferConnectionsPerAddress) {
    // A limit of 0 counts as unset and gives four times the client limit: 4 x 3 = 12. With both at
    // 0 the result is 1, so an address can still open a transfer. A limit that is set wins even
    // when it is smaller than that product, as 5 is against 12.
    struct Case {
        uint32_t perAddr, clientsPerAddr, expected;
    } cases[] = {{0, 3, 12}, {0, 10, 40}, {0, 0, 1}, {5, 3, 5}};
    for (const Case& c : cases) {
        ServerConfig config;
        config.maxTransferPerAddr = c.perAddr;
        config.maxClientPerAddr = c.clientsPerAddr;
        EXPECT_EQ(config.transferConnectionsPerAddress(), c.expected)
            << c.perAddr << " " << c.clientsPerAddr;
    }
}

TEST_F(ServerConfigTest, EachKeyFillsItsOwnField) {
    // One key at a time, so that a key read into the wrong field shows.
    struct Case {
        const char* key;
        const char* value;
        // Applied to a default record to make the expected one. An empty function therefore says
        // that the value must leave the default in place.
        std::function<void(ServerConfig&)> expect;
    };
    // Values too large for a field are treated in two ways. Older settings wrap to the field's
    // width: port 70000 - 65536 = 4464, version 65537 becomes 1, and socks_detect 258 - 256 = 2.
    // Others are held at a bound: modern_version 70000 becomes 65535 and io_threads 5000 becomes
    // 64. Zero also differs by key: flood_count and port take it as it is, while limits such as
    // max_send_queue fall back to the default. A new key needs a row for each rule it follows.
    const std::vector<Case> cases = {
        {"port", "5600", [](ServerConfig& c) { c.port = 5600; }},
        {"port", "70000", [](ServerConfig& c) { c.port = 4464; }},
        {"name", "Night \x93\xfa\x96\x7b",
         [](ServerConfig& c) { c.name = "Night \x93\xfa\x96\x7b"; }},
        {"description", "late chat", [](ServerConfig& c) { c.description = "late chat"; }},
        {"version", "65537", [](ServerConfig& c) { c.version = 1; }},
        {"user_id", "1000", [](ServerConfig& c) { c.userId = 1000; }},
        {"group_id", "1001", [](ServerConfig& c) { c.groupId = 1001; }},
        {"max_download", "4", [](ServerConfig& c) { c.maxDownloads = 4; }},
        {"max_upload", "5", [](ServerConfig& c) { c.maxUploads = 5; }},
        {"max_users", "60", [](ServerConfig& c) { c.maxUsers = 60; }},
        {"max_client_per_addr", "2", [](ServerConfig& c) { c.maxClientPerAddr = 2; }},
        {"files_path", "/srv/files/", [](ServerConfig& c) { c.filesPath = "/srv/files/"; }},
        {"log_path", "logs/", [](ServerConfig& c) { c.logPath = "logs/"; }},
        {"news_path", "board.txt", [](ServerConfig& c) { c.newsPath = "board.txt"; }},
        {"news_dir_path", "news/", [](ServerConfig& c) { c.newsDirPath = "news/"; }},
        {"agree_path", "agree.txt", [](ServerConfig& c) { c.agreePath = "agree.txt"; }},
        {"account_dir_path", "accts/", [](ServerConfig& c) { c.accountDirPath = "accts/"; }},
        {"admin_password", "s3cret", [](ServerConfig& c) { c.adminPassword = "s3cret"; }},
        {"socks_detect", "258", [](ServerConfig& c) { c.socksDetect = 2; }},
        {"idle_time", "5", [](ServerConfig& c) { c.idleTime = 300; }},
        {"ban_time", "30", [](ServerConfig& c) { c.banTime = 1800; }},
        {"max_upload_speed", "64000", [](ServerConfig& c) { c.maxUploadSpeed = 64000; }},
        {"max_download_speed", "8192", [](ServerConfig& c) { c.maxDownloadSpeed = 8192; }},
        {"use_rate", "1", [](ServerConfig& c) { c.useRate = true; }},
        {"greeting_check", "7", [](ServerConfig& c) { c.greetingCheck = true; }},
        {"command_check", "1", [](ServerConfig& c) { c.commandCheck = true; }},
        {"guest_command_check", "1", [](ServerConfig& c) { c.guestCommandCheck = true; }},
        {"login_pm_check", "1", [](ServerConfig& c) { c.loginPmCheck = true; }},
        {"guest_pm_check", "1", [](ServerConfig& c) { c.guestPmCheck = true; }},
        {"up_news_check", "1", [](ServerConfig& c) { c.upNewsCheck = true; }},
        {"up_chat_check", "1", [](ServerConfig& c) { c.upChatCheck = true; }},
        {"max_send_queue", "65536", [](ServerConfig& c) { c.maxSendQueue = 65536; }},
        {"max_send_queue", "0", [](ServerConfig&) {}}, // never "no cap": the default
        {"max_news_size", "4096", [](ServerConfig& c) { c.maxNewsSize = 4096; }},
        {"max_news_size", "0", [](ServerConfig&) {}}, // no bound is no choice: the default
        {"modern_clients", "0", [](ServerConfig& c) { c.modernClients = 0; }},
        {"modern_clients", "7", [](ServerConfig& c) { c.modernClients = 2; }}, // the highest
        {"modern_version", "255", [](ServerConfig& c) { c.modernVersion = 255; }},
        {"modern_version", "70000", [](ServerConfig& c) { c.modernVersion = 0xFFFF; }},
        {"modern_version", "0", [](ServerConfig&) {}},
        {"max_modern_transaction", "2097152",
         [](ServerConfig& c) { c.maxModernTransaction = 2097152; }},
        {"max_modern_transaction", "0", [](ServerConfig&) {}},
        // Never below what every client may send, never past 16 MiB.
        {"max_modern_transaction", "100", [](ServerConfig& c) { c.maxModernTransaction = 65534; }},
        {"max_modern_transaction", "99999999",
         [](ServerConfig& c) { c.maxModernTransaction = 16777216; }},
        {"flood_count", "0", [](ServerConfig& c) { c.floodCount = 0; }},
        {"io_threads", "1", [](ServerConfig& c) { c.ioThreads = 1; }},
        {"io_threads", "6", [](ServerConfig& c) { c.ioThreads = 6; }},
        {"io_threads", "0", [](ServerConfig&) {}},                         // the default
        {"io_threads", "5000", [](ServerConfig& c) { c.ioThreads = 64; }}, // the most
        {"web_connections", "8", [](ServerConfig& c) { c.webConnections = 8; }},
        {"web_connections_per_addr", "2", [](ServerConfig& c) { c.webConnectionsPerAddr = 2; }},
        {"web_request_time", "3", [](ServerConfig& c) { c.webRequestTime = 3; }},
        {"web_connections", "0", [](ServerConfig&) {}}, // the web port always has its limits
        {"web_connections_per_addr", "0", [](ServerConfig&) {}},
        {"web_request_time", "0", [](ServerConfig&) {}},
        // The transfer port's guards: 0 is the default, never "no limit".
        {"max_transfer_per_addr", "5", [](ServerConfig& c) { c.maxTransferPerAddr = 5; }},
        {"max_transfer_connections", "64", [](ServerConfig& c) { c.maxTransferConnections = 64; }},
        {"max_transfer_connections", "0", [](ServerConfig&) {}},
        {"max_waiting_per_user", "2", [](ServerConfig& c) { c.maxWaitingPerUser = 2; }},
        {"max_waiting_per_user", "0", [](ServerConfig&) {}},
        {"transfer_wait_time", "30", [](ServerConfig& c) { c.transferWaitTime = 30; }},
        {"transfer_wait_time", "0", [](ServerConfig&) {}},
        {"max_folder_items", "100", [](ServerConfig& c) { c.maxFolderItems = 100; }},
        {"max_folder_items", "0", [](ServerConfig&) {}},
        {"max_folder_depth", "4", [](ServerConfig& c) { c.maxFolderDepth = 4; }},
        {"max_folder_depth", "0", [](ServerConfig&) {}},
        // Integers: leading decimal digits, modulo 2^32; no digits read as 0.
        {"max_download", "12abc", [](ServerConfig& c) { c.maxDownloads = 12; }},
        {"max_download", "abc", [](ServerConfig& c) { c.maxDownloads = 0; }},
        {"max_download", "-5", [](ServerConfig& c) { c.maxDownloads = 0; }},
        {"max_download", "4294967301", [](ServerConfig& c) { c.maxDownloads = 5; }},
        {"port", "0", [](ServerConfig& c) { c.port = 0; }},
        {"use_rate", "0", [](ServerConfig&) {}},
        {"use_rate", "no", [](ServerConfig&) {}},
        // An empty value counts as absent for an integer, as a text it is empty.
        {"port", "", [](ServerConfig&) {}},
        {"name", "", [](ServerConfig& c) { c.name = ""; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The profile holds this one key, so every other field must come out as its default.
        ServerConfig config =
            loaded(std::string("[ServerConfig]\n") + c.key + "=" + c.value + "\n");
        ServerConfig expected = fresh();
        c.expect(expected);
        // The comparison prints no fields when it fails; the trace above names the key and value
        // at fault.
        EXPECT_TRUE(config == expected);
    }
}

// A load still takes a value it cannot read as written, and returns a message that says what the
// value became. Lines are counted from 1, and comments and section headers count too.
TEST_F(ServerConfigTest, ValuesThatCannotBeReadAsWrittenAreNamedByFileLineAndKey) {
    const std::string file = mDir / "varnel.ini";
    struct Case {
        const char* profile;
        std::vector<std::string> problems; // after the file name
    } cases[] = {
        {"[ServerConfig]\nport=5600\nmax_download=4\nname=12x\nuse_rate=\n", {}},
        {"; notes\n[ServerConfig]\nmax_download=12abc\n",
         {" line 3, key max_download: \"12abc\" is not a number; it reads as 12"}},
        {"[ServerConfig]\ngreeting_check=yes\nmax_users=-5\n",
         {" line 2, key greeting_check: \"yes\" is not a number; it reads as 0",
          " line 3, key max_users: \"-5\" is not a number; it reads as 0"}},
        // Too large for the setting: the value wraps as it always did, and says so.
        {"[ServerConfig]\nport=70000\nsocks_detect=258\nmax_upload=4294967301\n",
         {" line 2, key port: \"70000\" is larger than 65535; it reads as 4464",
          " line 3, key socks_detect: \"258\" is larger than 255; it reads as 2",
          " line 4, key max_upload: \"4294967301\" is larger than 4294967295; it reads as 5"}},
        // The line whose value counts: the last one in the section, names in any case.
        {"[ServerConfig]\nidle_time=x\n[WinPos]\nidle_time=y\n[serverconfig]\nIDLE_TIME = 5m\n",
         {" line 6, key idle_time: \"5m\" is not a number; it reads as 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        writeFile(file, c.profile);
        ServerConfig config = fresh();
        std::vector<std::string> expected;
        for (const std::string& problem : c.problems)
            expected.push_back(file + problem);
        // The whole list is compared, so a message too many fails as well as a missing one.
        EXPECT_EQ(config.load(), expected);
    }
}

TEST_F(ServerConfigTest, FilesThatExistButCannotBeReadAreNamedAndMissingOnesAreNot) {
    ServerConfig config = fresh();
    EXPECT_EQ(config.load(), std::vector<std::string>{}) << "no files at all: the defaults";
    // Root reads every file, but nobody reads a folder as one.
    for (const std::string& path :
         {config.profilePath, config.loginMessagePath, config.rateTablePath})
        std::filesystem::create_directory(path);
    // Folders stand where the three files should be, so each read fails for another reason than a
    // missing file. The messages come in a fixed order: profile, login message, ratio table.
    std::vector<std::string> problems = config.load();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], config.profilePath +
                               ": cannot be read (Is a directory); every setting has its default");
    EXPECT_EQ(problems[1], config.loginMessagePath +
                               ": cannot be read (Is a directory); the login message stays as it "
                               "was");
    // Finding the text at position 0 is a test for the beginning only; the rest of this message is
    // left open.
    EXPECT_EQ(problems[2].rfind(config.rateTablePath + ": cannot be read (Is a directory)", 0), 0u);
    // The failed reads must not have changed the record, neither the settings nor the two texts.
    EXPECT_TRUE(config == fresh());
}

TEST_F(ServerConfigTest, ProfileSyntax) {
    // Windows line ends, blanks around the equals sign, names in any case.
    ServerConfig config = loaded("\xEF\xBB\xBF; comment\r\n[serverconfig]\r\nPORT = 5601\r\n"
                                 "Name=  spaced name  \r\n[WinPos]\r\nport=1\r\n");
    // The port=1 further down belongs to [WinPos] and must not overrule this one.
    EXPECT_EQ(config.port, 5601);
    // Blanks at both ends of a value are dropped, those inside it stay.
    EXPECT_EQ(config.name, "spaced name");
}

TEST_F(ServerConfigTest, SaveWritesEveryKeyButTheAdminPasswordInOrder) {
    ServerConfig config = fresh();
    // A password in the record must not reach the new file. The list compared below has no line
    // for it, so a written password would show as an extra line.
    config.adminPassword = "never-written";
    ASSERT_TRUE(config.save());
    EXPECT_EQ(linesOf(profileText()), defaultSaveLines());

    ServerConfig again = fresh();
    again.load();
    // Set by hand because the file cannot bring it back; without this the two records would differ
    // in that one field.
    again.adminPassword = "never-written";
    EXPECT_TRUE(again == config);
}

TEST_F(ServerConfigTest, SaveConvertsUnitsAndFlags) {
    // Each value is changed by the load and has to be changed back by the save: 5 minutes are held
    // as 300 seconds and written as 5 again. What the load could not keep stays lost, so the flag
    // 7 is written as 1 and port 70000 as 4464.
    ServerConfig config = loaded("[ServerConfig]\nidle_time=5\ngreeting_check=7\n"
                                 "max_download_speed=8192\nban_time=1\nport=70000\n");
    ASSERT_TRUE(config.save());
    std::vector<std::string> lines = linesOf(profileText());
    auto has = [&](const std::string& line) {
        // Whole lines are compared, so "ban_time=1" is not satisfied by "ban_time=10".
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("idle_time=5"));
    EXPECT_TRUE(has("ban_time=1"));
    EXPECT_TRUE(has("greeting_check=1"));
    EXPECT_TRUE(has("max_download_speed=8192"));
    EXPECT_TRUE(has("port=4464"));
}

TEST_F(ServerConfigTest, SaveKeepsForeignSectionsCommentsAndOrder) {
    ServerConfig config = loaded("; written by hand\n"
                                 "\n"
                                 "[WinPos]\n"
                                 "left=10\n"
                                 "top=20\n"
                                 "\n"
                                 "[ServerConfig]\n"
                                 "; shown to clients\n"
                                 "name=Old name\n"
                                 "port=5600\n"
                                 "custom_key=kept\n"
                                 "admin_password=secret\n"
                                 "tracker_count=0\n"
                                 "\n"
                                 "# beyond the count\n"
                                 "[TrackerConfig5]\n"
                                 "address=192.0.2.5\n"
                                 "; the end\n");
    EXPECT_EQ(config.adminPassword, "secret");
    // One setting changes in the record and must change on its own line, below its comment. The
    // changed password must not be written, so the file keeps the line with the old one.
    config.name = "New name";
    config.adminPassword = "changed";
    ASSERT_TRUE(config.save());

    std::vector<std::string> expected = {"; written by hand", "[WinPos]",
                                         "left=10",           "top=20",
                                         "[ServerConfig]",    "; shown to clients",
                                         "name=New name",     "port=5600",
                                         "custom_key=kept",   "admin_password=secret",
                                         "tracker_count=0"};
    // The keys the file lacked follow, in save order.
    for (const std::string& line : defaultSaveLines()) {
        std::string key = line.substr(0, line.find('='));
        // Leaves out what the file had already: the section header and the three keys port, name
        // and tracker_count. The header has no equals sign, so find gives npos and the key is the
        // whole line.
        if (line != "[ServerConfig]" && key != "port" && key != "name" && key != "tracker_count")
            expected.push_back(line);
    }
    // The comment above the next section stays with that section: the added keys go in before it,
    // not between it and its header. The tracker section is kept although tracker_count is 0.
    for (const char* line :
         {"# beyond the count", "[TrackerConfig5]", "address=192.0.2.5", "; the end"})
        expected.push_back(line);
    EXPECT_EQ(linesOf(profileText()), expected);

    // A second save changes nothing.
    std::string first = profileText();
    ASSERT_TRUE(config.save());
    // The raw text is compared here, blank lines included. A save that added a blank line or
    // repeated a key each time would make the file grow.
    EXPECT_EQ(profileText(), first);
}

TEST_F(ServerConfigTest, TrackersWithoutAddressAreSkipped) {
    // Addresses here are only parsed; nothing is ever sent to them.
    ServerConfig config = loaded("[ServerConfig]\ntracker_count=2\n"
                                 "[TrackerConfig0]\npass=lonely\n"
                                 "[TrackerConfig1]\naddress=127.0.0.21\npass=pw\n");
    // Section 0 has a password but no address, so it gives no entry, and the tracker from section
    // 1 becomes the first in the list.
    EXPECT_EQ(config.trackers, (std::vector<TrackerEntry>{{"127.0.0.21", "pw"}}));

    // Saved under a new name, so that the sections of the loaded profile are not there to be kept.
    // The list is numbered afresh: what was read from section 1 is written as section 0, and the
    // count is 1.
    config.profilePath = mDir / "saved.ini";
    ASSERT_TRUE(config.save());
    std::vector<std::string> lines = linesOf(fileContents(mDir / "saved.ini"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tracker_count=1"), lines.end());
    auto section = std::find(lines.begin(), lines.end(), "[TrackerConfig0]");
    // Checked before the iterator is used as the start of a range. The range runs to the end of
    // the file, so anything written behind the tracker would show.
    ASSERT_NE(section, lines.end());
    // Keys saved after the tracker sections still belong to [ServerConfig], above them.
    EXPECT_EQ(std::vector<std::string>(section, lines.end()),
              (std::vector<std::string>{"[TrackerConfig0]", "address=127.0.0.21", "pass=pw"}));
}

TEST_F(ServerConfigTest, TrackerIndicesFollowTheCount) {
    // A number counts if it is below tracker_count. 1 and 3 are taken and listed by number, not by
    // their order in the file. 4000000000 equals the count and is just outside, and "07" is not
    // accepted as a spelling of 7. Section names match in any case.
    ServerConfig config = loaded("[ServerConfig]\ntracker_count=4000000000\n"
                                 "[trackerconfig3]\naddress=127.0.0.4\n"
                                 "[TrackerConfig07]\naddress=127.0.0.8\n"
                                 "[TrackerConfig1]\naddress=127.0.0.2\n"
                                 "[TrackerConfig4000000000]\naddress=127.0.0.9\n");
    EXPECT_EQ(config.trackers, (std::vector<TrackerEntry>{{"127.0.0.2", ""}, {"127.0.0.4", ""}}));

    // With a count of 1 only number 0 is inside, so section 1 is ignored although it has an
    // address.
    config = loaded("[ServerConfig]\ntracker_count=1\n[TrackerConfig1]\naddress=127.0.0.2\n");
    EXPECT_TRUE(config.trackers.empty());
}

TEST_F(ServerConfigTest, EmptyTrackerAddressUsesUpItsNumber) {
    ServerConfig config = fresh();
    // An entry with an empty address is counted but gets no section: the count is 2, and the
    // second entry is written as number 1. Moving it up to 0 or writing a count of 1 would break
    // the match, since a load takes only numbers below the count.
    config.trackers = {{"", "unused"}, {"127.0.0.2", "pw"}};
    ASSERT_TRUE(config.save());
    // The raw text is searched, because the header and its two keys must stand directly below each
    // other.
    std::string text = profileText();
    EXPECT_NE(text.find("tracker_count=2\n"), std::string::npos);
    EXPECT_EQ(text.find("[TrackerConfig0]"), std::string::npos);
    EXPECT_NE(text.find("[TrackerConfig1]\naddress=127.0.0.2\npass=pw\n"), std::string::npos);

    config.load();
    // The load replaces the list instead of adding to it, and the entry without an address is gone
    // for good.
    EXPECT_EQ(config.trackers, (std::vector<TrackerEntry>{{"127.0.0.2", "pw"}}));
}

TEST_F(ServerConfigTest, TextFilesRoundTrip) {
    ServerConfig config = fresh();
    // Mixed line ends on purpose. On disk each of them becomes a single CR; in the record each
    // becomes CR LF.
    config.loginMessage = "Hello\r\nWorld\nBye";
    config.rateTableText = "|comment\r\nalice:3\r\n";
    ASSERT_TRUE(config.save());
    EXPECT_EQ(fileContents(mDir / "login_pm.txt"), "Hello\rWorld\rBye");
    EXPECT_EQ(fileContents(mDir / "rate.conf"), "|comment\ralice:3\r");
    // The save also rewrites the text in the record, so that the running server holds the same
    // text as one that loads the file later.
    EXPECT_EQ(config.loginMessage, "Hello\r\nWorld\r\nBye");
    EXPECT_EQ(config.rateTableText, "|comment\r\nalice:3\r\n");

    ServerConfig again = fresh();
    again.load();
    EXPECT_EQ(again.loginMessage, "Hello\r\nWorld\r\nBye");
    EXPECT_EQ(again.rateTableText, "|comment\r\nalice:3\r\n");
}

TEST_F(ServerConfigTest, FailedSaveReportsAndLogs) {
    std::vector<std::string> view;
    // The sink holds a reference to the local list, so it must be taken out again before the test
    // ends. That happens right after the save, ahead of the checks, because a failing ASSERT would
    // leave the test early.
    setLogViewSink([&](std::string_view line) { view.emplace_back(line); });
    ServerConfig config = fresh();
    // Only the profile's folder is missing; the two text files still have a place to go. This
    // separates a save that carries on after a failure from one that gives up at the first.
    config.profilePath = mDir / "missing/varnel.ini";
    bool saved = config.save();
    setLogViewSink(nullptr);

    EXPECT_FALSE(saved);
    // One failure gives exactly one line. The entry must be there before it is indexed below, so
    // this check ends the test when it fails.
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].rfind("ERROR\t", 0), 0u);
    EXPECT_NE(view[0].find(" ServerConfig "), std::string::npos);
    // The log line names the path, so an operator can tell which file was not written.
    EXPECT_NE(view[0].find("missing/varnel.ini"), std::string::npos);
    // The text files were still written.
    EXPECT_EQ(fileContents(mDir / "login_pm.txt"), "Welcome...");
}

// The two directions do not undo each other for every text. A file with CR LF reads as CR LF LF,
// because the CR grows an LF of its own and the one in the file stays. Written back, that text has
// two line ends and becomes two CRs, not the CR LF it came from.
TEST(TextFile, LineEndConversions) {
    struct Case {
        std::string disk;
        std::string record;
    };
    // Reading: every CR becomes CR LF, whatever follows it.
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {"a\rb\r", "a\r\nb\r\n"},
                                           {"\r\r", "\r\n\r\n"},
                                           {"a\r\nb", "a\r\n\nb"},
                                           {"a\nb", "a\nb"},
                                           {std::string("\0\r", 2), std::string("\0\r\n", 3)}}) {
        SCOPED_TRACE(c.disk);
        EXPECT_EQ(fromDiskText(c.disk), c.record);
    }
    // Writing: CR LF becomes CR, every other LF becomes CR, a lone CR stays.
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {"a\rb\r", "a\r\nb\r\n"},
                                           {"a\rb", "a\nb"},
                                           {"a\rb", "a\rb"},
                                           {"a\r\rb", "a\r\n\nb"},
                                           {"\r\r\r", "\n\r\n\r"},
                                           {"\r\r", "\r\r\n"}}) {
        SCOPED_TRACE(c.record);
        // Here the record is the input and the disk text the expected result, the reverse of the
        // loop above. In "\n\r\n\r" the middle pair counts as one line end, so four characters
        // give three CRs.
        EXPECT_EQ(toCarriageReturns(c.record), c.disk);
    }
}

TEST(TextFile, ReadAndWriteFiles) {
    TempDir dir;
    std::string text = "unchanged";
    EXPECT_FALSE(readTextFile(dir / "missing.txt", text));
    // A failed read leaves the caller's text alone, which is what lets a load keep its earlier
    // value when a file is missing.
    EXPECT_EQ(text, "unchanged");

    // The mode is given here and checked below, since a text file may need tighter permissions
    // than the usual ones.
    ASSERT_TRUE(writeTextFile(dir / "t.txt", "one\r\ntwo\nthree", 0600));
    EXPECT_EQ(fileContents(dir / "t.txt"), "one\rtwo\rthree");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(readTextFile(dir / "t.txt", text));
    // The bare LF after "two" comes back as CR LF: on disk both line ends had become the same CR.
    EXPECT_EQ(text, "one\r\ntwo\r\nthree");

    EXPECT_FALSE(writeTextFile(dir / "missing/t.txt", "x"));
}

TEST(ProfileFile, IntegerRule) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // Reading stops at the first character that is no decimal digit, so "0x10" gives 0 and "42abc"
    // gives 42. A sign is no digit either, so "+5" and "-5" both give 0. Larger numbers wrap at
    // 2^32: 99999999999 - 23 x 4294967296 = 1215752191.
    for (const Case& c : std::vector<Case>{{"", 77},
                                           {"0", 0},
                                           {"42", 42},
                                           {"42abc", 42},
                                           {"abc", 0},
                                           {"-5", 0},
                                           {"+5", 0},
                                           {"0x10", 0},
                                           {"007", 7},
                                           {"4294967295", 4294967295u},
                                           {"4294967296", 0},
                                           {"99999999999", 1215752191u}}) {
        SCOPED_TRACE(c.text);
        // 77 is the fallback and is expected for the empty text alone. Text without digits gives 0
        // instead, so the two cases stay apart.
        EXPECT_EQ(ProfileFile::parseInt(c.text, 77), c.expected);
    }
}

TEST(ProfileFile, ValuesAndSaves) {
    TempDir dir;
    std::string path = dir / "p.ini";
    ProfileFile missing(path);
    // A failed load leaves the object usable: reads give the fallback passed in, and values can be
    // set and saved to create the file.
    EXPECT_FALSE(missing.load());
    EXPECT_EQ(missing.getString("S", "k", "default"), "default");
    EXPECT_EQ(missing.getInt("S", "k", 9), 9u);

    // A line break cannot get into the file and make a key of its own.
    missing.setString("S", "name", "first\nadmin_password=x\rmore");
    // The largest 32-bit value has to survive the save and the load; a signed conversion on the
    // way would spoil it.
    missing.setInt("S", "count", 4294967295u);
    ASSERT_TRUE(missing.save());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u); // profiles hold passwords

    // A second object reads from the disk, so the values cannot come from the memory of the first.
    ProfileFile profile(path);
    ASSERT_TRUE(profile.load());
    // The value is cut at its first line break, so "first" is all that is left. Section and key
    // are found although their case differs from that in the file.
    EXPECT_EQ(profile.getString("s", "NAME", ""), "first");
    // Had the line break been written, this key would exist with the value x.
    EXPECT_EQ(profile.getString("S", "admin_password", "none"), "none");
    EXPECT_EQ(profile.getInt("S", "count", 0), 4294967295u);
    EXPECT_EQ(profile.sections(), std::vector<std::string>{"S"});

    // An existing file keeps its permission bits.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The new section has to be added to the file beside the old one, and the save must not put
    // the permissions back to the 0600 of a new profile.
    profile.setString("T", "k", "v");
    ASSERT_TRUE(profile.save());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_TRUE(profile.load());
    // This object has now loaded twice. Each section is listed once, so a second load starts
    // afresh instead of adding to the first.
    EXPECT_EQ(profile.sections(), (std::vector<std::string>{"S", "T"}));
}

} // namespace
