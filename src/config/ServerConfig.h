#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One tracker the server registers with.
struct TrackerEntry {
    std::string address; // host name or numeric IPv4 address
    std::string pass;    // may be empty

    bool operator==(const TrackerEntry&) const = default;
};

// Every setting of the server. A default-constructed record holds the values a load from a
// missing profile gives. Copies are independent: the server keeps one, the window another.
struct ServerConfig {
    uint32_t dirPermissions = 0777;  // shown and edited by the web page only
    uint32_t filePermissions = 0777; // creation mode of files the server creates
    uint32_t maxDownloads = 50;      // simultaneous downloads before queueing
    uint32_t maxUploads = 50;
    uint32_t maxUsers = 50; // shown and edited only
    uint32_t maxClientPerAddr = 3;
    // Guards of the transfer port. Connections to it from one address (0: four per allowed
    // protocol connection, see transferConnectionsPerAddress) and from all addresses (the
    // server takes at most a quarter of its descriptor limit); requests of one user that hold
    // something before a byte moves (waiting records and queued downloads); seconds a request
    // waits for its transfer connection before it is dropped.
    uint32_t maxTransferPerAddr = 0;
    uint32_t maxTransferConnections = 1024;
    uint32_t maxWaitingPerUser = 8;
    uint32_t transferWaitTime = 180;
    // Folder transfers: items (folders and files) of one, and the folder levels of an item's
    // path below the folder transferred.
    uint32_t maxFolderItems = 20000;
    uint32_t maxFolderDepth = 32;
    uint32_t maxSendQueue = 16777216; // bytes of unsent output a connection may hold
    uint32_t maxNewsSize = 1048576;   // bytes the message board keeps; oldest posts go first
    uint32_t idleTime = 600;          // seconds; minutes in the profile
    uint32_t banTime = 3600;          // seconds; minutes in the profile
    // The web port: connections it holds at once, of them from one address, and the seconds a
    // connection has from its accept to deliver its request (0 in the profile: the default).
    uint32_t webConnections = 32;
    uint32_t webConnectionsPerAddr = 4;
    uint32_t webRequestTime = 10;
    std::string name = "Varnel";
    std::string description = "A Varnel Server";
    uint16_t port = 5500; // transfers use port + 1, the web pages port + 2
    uint16_t version = 123;
    // TLS from the first byte: the session port (tls_port; kTlsPortFollows: port + 100; 0:
    // off), its transfers on that port + 1, the certificate chain and key as PEM files (made
    // on the first start when neither exists), and web_tls: the web pages over HTTPS only.
    uint32_t tlsPort = kTlsPortFollows;
    std::string tlsCertificatePath = "data/tls-certificate.pem";
    std::string tlsKeyPath = "data/tls-key.pem";
    bool webTls = false;
    bool dbReadOnly = false;
    std::string dbAddress = "localhost";
    std::string dbUser;
    std::string dbPassword;
    std::string dbName;
    std::string filesPath = "files/";
    std::string agreePath = "data/Agreement.txt";
    // The banner image modern clients show (JPEG, GIF or PNG, by its first bytes); empty: none.
    // Read only; never saved.
    std::string bannerPath;
    std::string newsPath = "data/MessageBoard.txt";
    std::string newsDirPath = "data/news/";
    std::string accountDirPath = "Users/";
    // Given to the admin account when the accounts folder is made; empty: a random one, which
    // goes to the server log and to adminPasswordPath. Read only; never saved.
    std::string adminPassword;
    std::string logPath = "log/";
    std::vector<TrackerEntry> trackers;
    uint8_t socksDetect = 0; // 0 off, 1 report, 2 ban
    // Which logged-in clients get an answer to every request that expects one: 0 none (the
    // old behaviour for all), 1 those whose login names version 150 or later, 2 all.
    uint8_t modernClients = 1;
    // Whether modern clients get every text in UTF-8 (modern_text utf-8, the default) or the
    // CP932 bytes old clients get (cp932).
    bool modernTextUtf8 = true;
    uint16_t modernVersion = 190;            // the protocol version reported to modern clients
    uint32_t maxModernTransaction = 1048576; // data bytes of one transaction from a modern client
    uint32_t floodCount = 10; // requests less than 2 s apart before a kick; 0 = no flood rule
    // Threaded news: the database file, the category a new one starts with, and the limits: bytes
    // of the database in use, bytes of an article and of a title as sent, articles of one
    // category, elements of a path. 0 in the profile reads as the default.
    std::string threadedNewsPath = "data/ThreadedNews.sqlite3";
    std::string firstNewsCategory = "General";
    uint32_t maxThreadedNewsSize = 67108864;
    uint32_t maxNewsArticleSize = 65535; // at most 65535, one field
    uint32_t maxNewsTitleSize = 255;     // at most 255, a 1-byte length
    uint32_t maxNewsArticles = 10000;
    uint32_t maxNewsDepth = 16; // at most 64
    // Threads that write what a pass of the event loop queued (the loop thread among them);
    // 1 writes everything on the loop thread. Missing or 0 in the profile: defaultIoThreads().
    uint32_t ioThreads = defaultIoThreads();
    uint32_t userId = 0;
    uint32_t groupId = 0;
    uint32_t maxUploadSpeed = 0;   // bits per second
    uint32_t maxDownloadSpeed = 0; // bits per second, 0 = no limit
    bool useRate = false;
    std::string rateTableText; // lines end with CR LF
    bool greetingCheck = false;
    bool commandCheck = false;
    bool guestCommandCheck = false;
    bool loginPmCheck = false;
    bool guestPmCheck = false;
    bool upNewsCheck = false;
    bool upChatCheck = false;
    std::string loginMessage = "Welcome..."; // lines end with CR LF

    // Where load and save find the profile and the two text files.
    std::string profilePath = "data/varnel.ini";
    std::string loginMessagePath = "data/login_pm.txt";
    std::string rateTablePath = "data/rate.conf";
    std::string banListPath = "data/ban_list.txt";
    std::string adminPasswordPath = "data/admin-password"; // the first start's random password

    // Fills the record from the profile file and the two text files. Missing files, sections
    // and keys give the defaults (a missing text file keeps the text as it was); never fails.
    // Returns what could not be read as written, one line each naming the file, the line and
    // the key: a file that exists but cannot be read, a number that is not one or does not fit.
    std::vector<std::string> load();

    // Writes the profile keys (all but admin_password) and the two text files, whose texts then
    // hold CR LF line ends. Returns false when a file could not be written; each failure is
    // logged to the error log.
    bool save();

    // load() again, to refresh a copy from the files.
    void reload();

    bool operator==(const ServerConfig&) const = default;

    // The TLS session port in force: tlsPort, or port + 100 when it follows port (0 when
    // that leaves no room for its transfer port); 0 is off.
    uint16_t tlsListenPort() const;
    static constexpr uint32_t kTlsPortFollows = UINT32_MAX;

    // maxTransferPerAddr, or 4 × maxClientPerAddr when it is 0; at least 1.
    uint32_t transferConnectionsPerAddress() const;

    // The smaller of 4 and the cores less one, at least 1.
    static uint32_t defaultIoThreads();
    static constexpr uint32_t kMaxIoThreads = 64;
    // Bounds of max_modern_transaction: what old clients may send, and 16 MiB.
    static constexpr uint32_t kMaxOldTransaction = 65534;
    static constexpr uint32_t kMaxModernTransactionCap = 16777216;
};
