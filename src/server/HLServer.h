#pragma once

#include "accounts/BanList.h"
#include "accounts/HLDataBase.h"
#include "accounts/KickHistory.h"
#include "accounts/LoginFailures.h"
#include "chat/AutoReplyMemory.h"
#include "chat/ChatHost.h"
#include "chat/ChatRooms.h"
#include "chat/MessageBoard.h"
#include "commands/CommandRunner.h"
#include "config/ServerConfig.h"
#include "files/BannerImage.h"
#include "net/AcceptPause.h"
#include "net/AsyncTCPSocket.h"
#include "net/DescriptorReserve.h"
#include "net/EventLoop.h"
#include "net/ListenSocket.h"
#include "net/TlsContext.h"
#include "net/TlsHandshakeWatch.h"
#include "net/WorkerPool.h"
#include "news/NewsStore.h"
#include "server/HLTransferHost.h"
#include "services/HLTrackerRegister.h"
#include "services/SocksProbe.h"
#include "storage/LogThrottle.h"
#include "transfers/RateTable.h"
#include "transfers/TransferCoordinator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class CommandHostAdapter;
class HLClient;
class HLFileServer;
class HLWebBackend;
class WebServer;
class HLPacket;
struct OnlineUser;

// Accepts the listed clients a broadcast goes to (on top of being listed).
using UserFilter = bool (*)(const OnlineUser& user);
bool readChatFilter(const OnlineUser& user);      // holds ReadChat
bool readNewsFilter(const OnlineUser& user);      // holds ReadNews
bool administratorFilter(const OnlineUser& user); // holds DisconnectUser

// The protocol server. Its own socket is the main listener; it owns the event loop, the client
// list, the account store, the message board, the kick history and its copy of the
// configuration, and runs the server loop on the thread that calls run(). Every piece of shared
// state is guarded by the server lock, which any thread takes before touching it.
//
// Threads: the thread in run() is the loop thread, and only it touches a socket (reads, writes,
// closes, interest changes) or destroys a client; the sweep after each pass destroys the closed
// ones. Other threads (lookups, transfers, tracker, /find, the web thread) may send under the
// server lock, since sending only queues, but anything else they do to a connection goes
// through postToClient. Nobody waits on anything while holding the server lock.
class HLServer : public AsyncTCPSocket,
                 private TransferNotices,
                 public TrackerSource,
                 public ChatHost {
public:
    // Seconds between two housekeeping passes, and the longest wait of one pass.
    static constexpr int kHousekeepingSeconds = 20;
    // A connection not listed after this long is dropped, unless it is a modern client that
    // has logged in: its user may read the agreement for as long as it likes.
    static constexpr time_t kLoginTimeoutSeconds = 30;

    // Where the services reach out and how long they wait. Tests point them at loopback
    // receivers and shorten the waits; the server uses the defaults.
    struct ServiceSettings {
        std::chrono::milliseconds trackerPeriod = HLTrackerRegister::kPeriod;
        uint16_t trackerPort = kTrackerPort;
        uint16_t socksPort = kSocksPort;
        std::chrono::milliseconds socksTimeout = SocksProbe::kTimeout;
        // How long a user's automatic response stays silent towards a sender it went to.
        std::chrono::milliseconds autoReplyInterval = AutoReplyMemory::kInterval;
    };
    // Applies to servers started from now on; {} restores the defaults.
    static void setServiceSettingsForTesting(const ServiceSettings& settings);

    // Copies the configuration and makes itself the one server (see instance()).
    explicit HLServer(const ServerConfig& config);
    ~HLServer() override;
    HLServer(const HLServer&) = delete;
    HLServer& operator=(const HLServer&) = delete;

    // The server that exists now, or null. The pointer is only good while its owner keeps the
    // server alive (serverMain destroys it under the lock its stop requests hold).
    static HLServer* instance() noexcept;

    // Starts the services and serves until stop(). A port in use throws socket_error; a port
    // of 0 or a TLS certificate that cannot be had throws std::runtime_error. Blocks SIGPIPE
    // on the calling thread (the loop thread).
    void run();
    // Ends run() after the current pass (at once: the loop is woken). Safe from any thread,
    // also before run() has started.
    void stop();
    bool isRunning() const noexcept { return mRunning.load(); }
    // How often one sender may get a user's automatic response (a minute but in tests).
    std::chrono::milliseconds autoReplyInterval() const noexcept {
        return mServiceSettings.autoReplyInterval;
    }

    // The plain listener's connections; the TLS listener's go the same way (see acceptFrom).
    void onAcceptReady() override;

    // Sending helpers, in client-list order. Without a filter they reach every listed client;
    // with one, the listed clients the filter accepts. Call with the server lock held.
    // transaction is built from the server's CP932 texts; clients that take UTF-8 get its
    // utf8Copy, made once for all of them, or the utf8 form when one is given.
    void sendToAll(const HLPacket& transaction, UserFilter filter = nullptr);
    void sendToAll(const HLPacket& transaction, const HLPacket& utf8, UserFilter filter = nullptr);
    void sendToAllExcept(const HLPacket& transaction, const HLClient* except,
                         UserFilter filter = nullptr, const HLPacket* utf8 = nullptr);
    void sendToUserId(const HLPacket& transaction, uint16_t userId);
    // The first logged-in client (listed or not) with this user id, or null. The id comes as
    // the client wrote it: 0 and ids wider than 16 bits name nobody.
    HLClient* findUser(uint32_t userId);
    // A user id no client holds; 65535 is followed by 1.
    uint16_t nextUserId();

    // Counts a kick of this client and bans repeat offenders.
    void recordKick(HLClient& client);
    // Counts a failed login of this client and bans an address that keeps guessing.
    void recordLoginFailure(HLClient& client);
    // The same count for a login tried without a session (the web pages): the failures of both
    // ports add up, and the one that bans bans the address (logged with the login tried).
    void recordLoginFailure(uint32_t address, const std::string& addressText,
                            std::string_view login);

    // Closes the connection of every logged-in client of this account login.
    void disconnectLogin(const std::string& login);
    // Brings every logged-in client of account.login up to date with the stored account:
    // Admin flag, account copy, TranUserChanged to everybody and TranUserAccess to the user.
    void applyAccountChange(const Account& account);

    // What the tracker registration announces, copied under the server lock. Called on the
    // registration thread.
    TrackerValues trackerValues() override;

    // Probes the address of a guest that logs in for an open SOCKS proxy; the result reports
    // or bans every connection from that address (socks_detect). One probe per address at a
    // time: its result covers every connection from it. Under the server lock.
    void probeSocks(HLClient& client);

    // The operator's ban list, matched against addresses at accept and host names at login.
    BanList& banList() noexcept { return mBanList; }

    // Makes the client list sweep look for closed connections after this pass.
    void noteClosedClient() noexcept { mSweepNeeded = true; }

    // Runs fn(client) on the loop thread, under the server lock, for the client with this
    // serial (HLClient::serial), but only if it is still in the list and connected when the loop
    // gets to it; otherwise fn is dropped. The one way another thread acts on a connection: a
    // pointer to the client could outlive it, the serial cannot. Safe from any thread, with or
    // without the server lock, while the server exists. fn runs after the current pass's
    // events; an exception from it is logged like any other failure of a pass.
    void postToClient(uint64_t serial, std::function<void(HLClient&)> fn);
    // The client with this serial, or null. Call with the server lock held.
    HLClient* clientWithSerial(uint64_t serial);

    std::recursive_mutex& serverLock() noexcept { return mServerLock; }
    ServerConfig& config() noexcept { return mConfig; }
    HLDataBase& dataBase() noexcept { return mDataBase; }
    // The message board, read from its file when run() starts. Under the server lock.
    MessageBoard& board() noexcept { return mBoard; }
    EventLoop& eventLoop() noexcept { return mLoop; }
    // Threads for the file work too slow for the loop (folder listings); their answers come
    // back through postToClient.
    WorkerPool& fileWork() noexcept { return mFileWork; }
    // The threads that copy files between file systems for moves, apart from fileWork(), so a
    // long copy never holds up a listing; a move that finds kCopiesWaiting others waiting is
    // refused.
    static constexpr size_t kCopyThreads = 2;
    static constexpr size_t kCopiesWaiting = 16;
    WorkerPool& copyWork() noexcept { return mCopyWork; }
    // The threaded news, opened when run() starts; null when its database could not be opened
    // (logged). Its calls block on the disk: only jobs of newsWork() and the web thread make
    // them, never the loop, and without the server lock (the store has its own).
    NewsStore* news() noexcept { return mNews.get(); }
    // The one thread that runs the news queries, in order; their answers come back through
    // postToClient. At most kNewsWaiting jobs wait.
    static constexpr size_t kNewsWaiting = 256;
    WorkerPool& newsWork() noexcept { return mNewsWork; }
    // The transfers: waiting requests, running and queued transfers. Under the server lock.
    TransferCoordinator& transfers() noexcept { return mTransfers; }
    // The ratios: safe from any thread, with or without the server lock (RatioStore's locks).
    const RatioStore& ratios() const noexcept { return mRatios; }
    // The banner banner_path names, as it was when the settings were last read; none when it
    // names nothing or no image. Under the server lock.
    const std::optional<Banner>& banner() const noexcept { return mBanner; }
    // The chat commands' busy flag and search thread.
    CommandRunner& commandRunner() noexcept { return mCommandRunner; }
    const std::vector<std::unique_ptr<HLClient>>& clients() const noexcept { return mClients; }
    uint32_t connectionCount() const noexcept { return mConnectionCount; }
    time_t startTime() const noexcept { return mStartTime; }
    std::string& chatSubject() noexcept { return mChatSubject; }
    ChatRooms& chats() noexcept { return mChats; }

    // Applies configuration changes that take effect at once (log folder, account store, the
    // banner).
    void configurationChanged();

private:
    void serverLoop();
    void runPass(int& timeout, time_t& accumulated);
    void housekeeping(time_t now);
    void sweep(bool everyClient);
    void shutdownClients();
    // Accepts what listener has pending: the same bans, per-address count and sessions for
    // both listeners; connections of the TLS listener (tls set) start their handshake, within
    // the cap and deadline of mTlsHandshakes.
    void acceptFrom(AsyncTCPSocket& listener, const TlsContext* tls);
    void acceptOne(AsyncTCPSocket& listener, const TlsContext* tls);
    // Opens the TLS listener and the TLS transfer port when tls_port is set, with the
    // certificate (made on the first start); throws what loadTlsIdentity throws.
    void startTls();
    // Whether the client with this serial is still in its TLS handshake. Server lock.
    bool tlsHandshaking(uint64_t serial);
    void pauseListeners(bool pause);
    void queuePosition(uint16_t userId, uint32_t reference, uint32_t position) override;
    void sendToNewsReaders(const HLPacket& transaction) override;
    bool postsUploads() const override;
    void socksDetected(uint32_t address, SocksResult result);
    void startWebServer();
    void openNews();
    // Ends the threads that reach into the server from outside the loop (tracker, probes,
    // searches) and waits for them, without the server lock. Safe to repeat.
    void stopServices();
    size_t clientsFrom(uint32_t peerAddress) const;

    uint32_t mConnectionCount = 0;
    time_t mStartTime = 0;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStopRequested{false};
    EventLoop mLoop;
    ServerConfig mConfig;
    AccountStoreSettings mStoreSettings; // the account store's and the board's view of mConfig
    HLDataBase mDataBase;
    MessageBoard mBoard;
    std::recursive_mutex mServerLock;
    std::string mChatSubject;
    std::vector<std::unique_ptr<HLClient>> mClients; // in creation order
    ChatRooms mChats;
    uint16_t mNextUserId = 1;
    KickHistory mKickHistory;
    LoginFailures mLoginFailures;
    BanList mBanList;
    bool mSweepNeeded = false;
    AcceptPause mAcceptPause;   // out of descriptors: the listener rests; server lock
    DescriptorReserve mReserve; // of the limit that held at run; no connection is kept in it
    LogThrottle mReserveLog;    // connections closed for the reserve; server lock
    time_t mLastTrim = 0;       // when freed heap pages were last handed back
    TransferCoordinator mTransfers{*this, {}};
    RatioStore mRatios{RateTable{}, {}};
    std::optional<Banner> mBanner;
    HLTransferHost mTransferHost{*this};       // what the file server reaches the server by
    std::unique_ptr<HLFileServer> mFileServer; // from run() on; its workers stop before the rest
    // TLS: the certificate (when tls_port or web_tls is on), the session listener on tls_port
    // and its handshakes under way. From run() on.
    std::unique_ptr<TlsContext> mTls;
    std::unique_ptr<ListenSocket> mTlsListener;
    TlsHandshakeWatch mTlsHandshakes; // client serials; server lock
    ServiceSettings mServiceSettings;
    std::unique_ptr<HLTrackerRegister> mTracker;      // from run() on
    std::unique_ptr<SocksProbe> mSocksProbe;          // from run() on
    std::set<uint32_t> mSocksProbed;                  // addresses being probed now
    std::unique_ptr<CommandHostAdapter> mCommandHost; // the commands' view; outlives the runner
    CommandRunner mCommandRunner;
    std::unique_ptr<HLWebBackend> mWebBackend; // from run() on
    std::unique_ptr<WebServer> mWebServer;     // from run() on; stops before the backend goes
    std::unique_ptr<NewsStore> mNews;          // from run() on; outlives the jobs that use it
    // Last: stopped before anything their jobs reach goes.
    WorkerPool mNewsWork{1, kNewsWaiting};
    WorkerPool mFileWork{2};
    WorkerPool mCopyWork{kCopyThreads, kCopiesWaiting};
};
