#include "config/ServerConfig.h"

#include "config/ProfileFile.h"
#include "storage/Log.h"
#include "storage/TextFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace {

constexpr const char* kSection = "ServerConfig";
constexpr const char* kTrackerSection = "TrackerConfig";

std::string trackerSection(uint32_t index) {
    return kTrackerSection + std::to_string(index);
}

// The index of a section named "TrackerConfig" + decimal index (names compare without case,
// as the profile does), or -1.
int64_t trackerIndex(const std::string& section) {
    const size_t prefix = std::strlen(kTrackerSection);
    if (section.size() <= prefix || section.size() > prefix + 10 ||
        ::strncasecmp(section.c_str(), kTrackerSection, prefix) != 0)
        return -1;
    std::string digits = section.substr(prefix);
    if (digits.size() > 1 && digits[0] == '0')
        return -1; // "TrackerConfig01" is not the section of index 1
    int64_t index = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        index = index * 10 + (c - '0');
    }
    return index;
}

// What is wrong with a profile value that should be a decimal number of at most bits bits, or
// nothing.
std::string numberProblem(const std::string& text, unsigned bits) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return "is not a number";
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT64_MAX / 16);
    }
    if (value >> bits)
        return "is larger than " + std::to_string((uint64_t{1} << bits) - 1);
    return {};
}

// Adds to problems the text of a file that exists but could not be read (errno says why).
void reportUnreadable(const std::string& path, const char* consequence,
                      std::vector<std::string>& problems) {
    if (errno != ENOENT)
        problems.push_back(path + ": cannot be read (" + errorText(errno) + "); " + consequence);
}

// Logs a file that could not be written and says whether it was.
bool reportWrite(bool written, unsigned line, const std::string& path) {
    if (!written)
        logError("ServerConfig", line, "unable to write %s: %s", path.c_str(),
                 errorText(errno).c_str());
    return written;
}

} // namespace

std::vector<std::string> ServerConfig::load() {
    trackers.clear();

    std::vector<std::string> problems;
    std::map<unsigned, std::string> numberProblems; // by line, as the operator reads the file
    ProfileFile profile(profilePath);
    if (!profile.load())
        reportUnreadable(profilePath, "every setting has its default", problems);
    // A number as the profile reads it; one that is not written as a plain number of at most
    // bits bits is reported with the value it reads as.
    auto integer = [&](const char* key, uint32_t defaultValue, unsigned bits = 32) {
        uint32_t value = profile.getInt(kSection, key, defaultValue);
        std::string text = profile.getString(kSection, key, "");
        std::string problem = text.empty() ? std::string() : numberProblem(text, bits);
        if (!problem.empty()) {
            unsigned line = profile.lineOf(kSection, key);
            uint32_t read = bits < 32 ? value & ((1u << bits) - 1) : value;
            numberProblems[line] = profilePath + " line " + std::to_string(line) + ", key " + key +
                                   ": \"" + text + "\" " + problem + "; it reads as " +
                                   std::to_string(read);
        }
        return value;
    };
    auto text = [&](const char* key, const char* defaultValue) {
        return profile.getString(kSection, key, defaultValue);
    };

    port = static_cast<uint16_t>(integer("port", 5500, 16));
    name = text("name", "Varnel");
    description = text("description", "A Varnel Server");
    version = static_cast<uint16_t>(integer("version", 123, 16));
    userId = integer("user_id", 0);
    groupId = integer("group_id", 0);
    maxDownloads = integer("max_download", 50);
    maxUploads = integer("max_upload", 50);
    maxUsers = integer("max_users", 50);
    maxClientPerAddr = integer("max_client_per_addr", 3);
    filesPath = text("files_path", "files/");
    logPath = text("log_path", "log/");
    newsPath = text("news_path", "data/MessageBoard.txt");
    newsDirPath = text("news_dir_path", "data/news/");
    agreePath = text("agree_path", "data/Agreement.txt");
    bannerPath = text("banner_path", "");
    accountDirPath = text("account_dir_path", "Users/");
    adminPassword = text("admin_password", "");
    socksDetect = static_cast<uint8_t>(integer("socks_detect", 0, 8));
    idleTime = integer("idle_time", 10) * 60u;
    banTime = integer("ban_time", 60) * 60u;
    maxUploadSpeed = integer("max_upload_speed", 0);
    maxDownloadSpeed = integer("max_download_speed", 0);
    useRate = integer("use_rate", 0) != 0;
    greetingCheck = integer("greeting_check", 0) != 0;
    commandCheck = integer("command_check", 0) != 0;
    guestCommandCheck = integer("guest_command_check", 0) != 0;
    loginPmCheck = integer("login_pm_check", 0) != 0;
    guestPmCheck = integer("guest_pm_check", 0) != 0;
    upNewsCheck = integer("up_news_check", 0) != 0;
    upChatCheck = integer("up_chat_check", 0) != 0;
    // A guard that always holds: 0 (or no digits) reads as its default, never as "no limit".
    auto limit = [&](const char* key, uint32_t fallback) {
        uint32_t value = integer(key, fallback);
        return value == 0 ? fallback : value;
    };
    // A board without a bound is one every guest can grow until each post stalls the server.
    maxNewsSize = limit("max_news_size", 1048576);
    // A connection's output must never grow past its 32-bit size.
    maxSendQueue = limit("max_send_queue", 16777216);
    // Slow clients must not keep the operator out of the web port.
    webConnections = limit("web_connections", 32);
    webConnectionsPerAddr = limit("web_connections_per_addr", 4);
    webRequestTime = limit("web_request_time", 10);
    // The transfer port's guards (max_transfer_per_addr 0: four connections for each one
    // max_client_per_addr allows).
    maxTransferPerAddr = integer("max_transfer_per_addr", 0);
    maxTransferConnections = limit("max_transfer_connections", 1024);
    maxWaitingPerUser = limit("max_waiting_per_user", 8);
    transferWaitTime = limit("transfer_wait_time", 180);
    maxFolderItems = limit("max_folder_items", 20000);
    maxFolderDepth = limit("max_folder_depth", 32);

    // 1: clients that say they speak 1.5 or later get an answer to every request; 0: no
    // client does; 2: every client does.
    modernClients = static_cast<uint8_t>(std::min<uint32_t>(integer("modern_clients", 1), 2));
    // utf-8: modern clients' text is converted both ways; cp932: they get and send the raw
    // bytes old clients do. Any other value is utf-8.
    modernTextUtf8 = text("modern_text", "utf-8") != "cp932";
    modernVersion = static_cast<uint16_t>(std::min<uint32_t>(limit("modern_version", 190), 0xFFFF));
    // Never below what every client may send, never so large that one request holds much memory.
    maxModernTransaction = std::clamp<uint32_t>(limit("max_modern_transaction", 1048576),
                                                kMaxOldTransaction, kMaxModernTransactionCap);
    // An absent tls_port follows port, wherever port is set (the profile or the -p option).
    tlsPort = text("tls_port", "").empty() ? kTlsPortFollows : integer("tls_port", 0, 16);
    tlsCertificatePath = text("tls_certificate", "data/tls-certificate.pem");
    tlsKeyPath = text("tls_key", "data/tls-key.pem");
    webTls = integer("web_tls", 0) != 0;
    floodCount = integer("flood_count", 10);
    threadedNewsPath = text("threaded_news_path", "data/ThreadedNews.sqlite3");
    firstNewsCategory = text("first_news_category", "General");
    if (firstNewsCategory.empty())
        firstNewsCategory = "General";
    maxThreadedNewsSize = limit("max_threaded_news_size", 67108864);
    // What the wire can carry: an article is one field, a title has a 1-byte length.
    maxNewsArticleSize = std::min<uint32_t>(limit("max_news_article_size", 65535), 65535);
    maxNewsTitleSize = std::min<uint32_t>(limit("max_news_title_size", 255), 255);
    maxNewsArticles = limit("max_news_articles", 10000);
    maxNewsDepth = std::min<uint32_t>(limit("max_news_depth", 16), 64);
    ioThreads = integer("io_threads", 0);
    ioThreads = ioThreads == 0 ? defaultIoThreads() : std::min(ioThreads, kMaxIoThreads);

    std::vector<std::string> textProblems;
    if (!readTextFile(loginMessagePath, loginMessage))
        reportUnreadable(loginMessagePath, "the login message stays as it was", textProblems);

    // Indices 0 .. tracker_count - 1 are read in order. Only sections that exist can hold an
    // address, so walk those instead of a count that may be huge.
    uint32_t count = integer("tracker_count", 0);
    std::map<int64_t, std::string> present;
    for (const std::string& section : profile.sections()) {
        int64_t index = trackerIndex(section);
        if (index >= 0 && index < count)
            present.emplace(index, section);
    }
    for (const auto& [index, section] : present) {
        TrackerEntry entry{profile.getString(section, "address", ""),
                           profile.getString(section, "pass", "")};
        if (!entry.address.empty())
            trackers.push_back(std::move(entry));
    }

    if (!readTextFile(rateTablePath, rateTableText))
        reportUnreadable(rateTablePath, "the rate table text stays as it was", textProblems);

    for (auto& [line, problem] : numberProblems)
        problems.push_back(std::move(problem));
    problems.insert(problems.end(), textProblems.begin(), textProblems.end());
    return problems;
}

uint32_t ServerConfig::transferConnectionsPerAddress() const {
    if (maxTransferPerAddr != 0)
        return maxTransferPerAddr;
    uint64_t automatic = 4ull * maxClientPerAddr;
    return static_cast<uint32_t>(std::clamp<uint64_t>(automatic, 1, UINT32_MAX));
}

uint16_t ServerConfig::tlsListenPort() const {
    if (tlsPort != kTlsPortFollows)
        return static_cast<uint16_t>(tlsPort);
    return port <= UINT16_MAX - 101 ? static_cast<uint16_t>(port + 100) : 0;
}

uint32_t ServerConfig::defaultIoThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores <= 1 ? 1 : std::min(4u, cores - 1);
}

bool ServerConfig::save() {
    auto writing = lockProfileWrites();
    ProfileFile profile(profilePath);
    profile.load();
    auto integer = [&](const char* key, uint32_t value) { profile.setInt(kSection, key, value); };
    auto text = [&](const char* key, const std::string& value) {
        profile.setString(kSection, key, value);
    };

    integer("port", port);
    text("name", name);
    text("description", description);
    integer("version", version);
    integer("user_id", userId);
    integer("group_id", groupId);
    integer("max_download", maxDownloads);
    integer("max_upload", maxUploads);
    integer("max_users", maxUsers);
    integer("max_client_per_addr", maxClientPerAddr);
    text("files_path", filesPath);
    text("log_path", logPath);
    text("news_path", newsPath);
    text("news_dir_path", newsDirPath);
    text("agree_path", agreePath);
    text("account_dir_path", accountDirPath);
    integer("socks_detect", socksDetect);
    integer("idle_time", idleTime / 60u);
    integer("ban_time", banTime / 60u);
    integer("max_upload_speed", maxUploadSpeed);
    integer("max_download_speed", maxDownloadSpeed);
    integer("use_rate", useRate ? 1 : 0);
    integer("greeting_check", greetingCheck ? 1 : 0);
    integer("up_chat_check", upChatCheck ? 1 : 0);
    integer("tracker_count", static_cast<uint32_t>(trackers.size()));
    // An entry without an address writes no section but still takes its number.
    for (size_t i = 0; i < trackers.size(); ++i) {
        if (trackers[i].address.empty())
            continue;
        std::string section = trackerSection(static_cast<uint32_t>(i));
        profile.setString(section, "address", trackers[i].address);
        profile.setString(section, "pass", trackers[i].pass);
    }
    integer("command_check", commandCheck ? 1 : 0);
    integer("guest_command_check", guestCommandCheck ? 1 : 0);
    integer("login_pm_check", loginPmCheck ? 1 : 0);
    integer("guest_pm_check", guestPmCheck ? 1 : 0);
    integer("up_news_check", upNewsCheck ? 1 : 0);
    integer("max_news_size", maxNewsSize);
    integer("max_send_queue", maxSendQueue);

    bool ok = reportWrite(profile.save(), __LINE__, profilePath);
    ok = reportWrite(writeTextFile(loginMessagePath, loginMessage), __LINE__, loginMessagePath) &&
         ok;
    ok = reportWrite(writeTextFile(rateTablePath, rateTableText), __LINE__, rateTablePath) && ok;
    // The texts now read as a load of what was written would give them.
    loginMessage = fromDiskText(toCarriageReturns(loginMessage));
    rateTableText = fromDiskText(toCarriageReturns(rateTableText));
    return ok;
}

void ServerConfig::reload() {
    load();
}
