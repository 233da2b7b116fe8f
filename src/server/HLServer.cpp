#include "server/HLServer.h"
#include "protocol/TextFields.h"

#include "net/AsyncDNS.h"
#include "net/SocketError.h"
#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "server/CommandHostAdapter.h"
#include "server/HLClient.h"
#include "server/HLWebBackend.h"
#include "server/TlsIdentity.h"
#include "server/handlers/Bans.h"
#include "storage/Log.h"
#include "transfers/HLFileServer.h"
#include "web/WebServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <malloc.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// A burst of clients (a restart, a tracker listing) must not overflow the accept queue: with a
// handful of slots, the kernel drops their connection requests and they retry only after a
// second or more.
constexpr int kBacklog = SOMAXCONN;
// Connections accepted per readiness of the listener, so a burst does not take a pass each.
constexpr int kAcceptsPerPass = 64;

std::mutex gInstanceLock;
HLServer* gInstance = nullptr;

std::mutex gServiceSettingsLock;
HLServer::ServiceSettings gServiceSettings;

} // namespace

bool readChatFilter(const OnlineUser& user) {
    return user.has(ReadChat);
}

bool readNewsFilter(const OnlineUser& user) {
    return user.has(ReadNews);
}

bool administratorFilter(const OnlineUser& user) {
    return user.has(DisconnectUser);
}

void HLServer::setServiceSettingsForTesting(const ServiceSettings& settings) {
    std::scoped_lock lock(gServiceSettingsLock);
    gServiceSettings = settings;
}

HLServer::HLServer(const ServerConfig& config)
    : mConfig(config), mDataBase(mStoreSettings), mBoard(mStoreSettings),
      mBanList(mConfig.banListPath), mCommandHost(std::make_unique<CommandHostAdapter>(*this)),
      mCommandRunner(*mCommandHost) {
    {
        std::scoped_lock lock(gServiceSettingsLock);
        mServiceSettings = gServiceSettings;
    }
    configurationChanged();
    mBanList.load();
    HLSocket::setServerLock(&mServerLock);
    // The output of a busy moment (a fan-out fills and empties every listener's buffer on each
    // pass) is kept by the allocator while passes follow each other, so they do not shrink and
    // regrow the heap; once the server has gone quiet, the free pages go back to the system.
    mLoop.setIdleHook([] { ::malloc_trim(0); });
    std::scoped_lock lock(gInstanceLock);
    gInstance = this;
}

HLServer::~HLServer() {
    {
        std::scoped_lock lock(gInstanceLock);
        gInstance = nullptr;
    }
    // Jobs, transfers, services and the lookup thread reach into the server, so none may
    // outlive it.
    mNewsWork.stop();
    mFileWork.stop();
    mCopyWork.stop();
    stopServices();
    if (mFileServer)
        mFileServer->stopAll();
    mFileServer.reset();
    stopLookupService();
    std::scoped_lock lock(mServerLock);
    mClients.clear();
    // The loop is a member and dies before the socket base would leave it.
    if (loop() == &mLoop)
        mLoop.removeSocket(this);
    HLSocket::setServerLock(nullptr);
}

HLServer* HLServer::instance() noexcept {
    std::scoped_lock lock(gInstanceLock);
    return gInstance;
}

void HLServer::configurationChanged() {
    std::scoped_lock lock(mServerLock);
    mStoreSettings.accountDirPath = mConfig.accountDirPath;
    mStoreSettings.filesPath = mConfig.filesPath;
    mStoreSettings.adminPassword = mConfig.adminPassword;
    mStoreSettings.adminPasswordFile = mConfig.adminPasswordPath;
    mStoreSettings.newsPath = mConfig.newsPath;
    mStoreSettings.maxNewsSize = mConfig.maxNewsSize;
    mStoreSettings.filePermissions = static_cast<mode_t>(mConfig.filePermissions);
    setLogPath(mConfig.logPath);
    mTransfers.setLimits({mConfig.maxDownloads, mConfig.maxUploads, mConfig.maxWaitingPerUser,
                          std::chrono::seconds(mConfig.transferWaitTime)});
    std::ostringstream trace;
    mRatios.reload(RateTable::load(mConfig.rateTablePath, &trace), mConfig.accountDirPath);
    if (!trace.view().empty())
        logConsole(trace.view());
    // Only its first bytes are read here; the transfers that send it read the rest.
    std::string why;
    mBanner = loadBanner(mConfig.bannerPath, why);
    if (!why.empty())
        logError("HLServer", __LINE__, "banner_path %s: %s; no banner is shown",
                 mConfig.bannerPath.c_str(), why.c_str());
}

void HLServer::run() {
    if (mRunning.exchange(true))
        return;
    if (mStopRequested.load()) {
        mRunning = false;
        return;
    }
    if (mConfig.port == 0) {
        mRunning = false;
        throw std::runtime_error("the configured port is 0");
    }
    mStartTime = std::time(nullptr);
    mNextUserId = 1;
    startLookupService(mServerLock);
    mDataBase.removeInterruptedWrites();
    mBoard.load();
    mDataBase.initialise();
    openNews();

    if (mConfig.port == UINT16_MAX) {
        mRunning = false;
        throw std::runtime_error("the configured port leaves no room for the transfer port");
    }
    // The TLS library writes without MSG_NOSIGNAL: a peer that has gone must cost its
    // connection, not the process. Blocked here, SIGPIPE is blocked for the flush threads too
    // (they inherit it); one raised stays pending on its thread, harmlessly.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The loop's writes are spread from the first pass on; the number is read at start only.
    mLoop.setFlushThreads(mConfig.ioThreads, &mServerLock);
    mReserve = DescriptorReserve::current();
    try {
        create();
        bind(mConfig.port);
        mLoop.addSocket(this);
        listen(kBacklog);
        mFileServer = std::make_unique<HLFileServer>(mTransferHost);
        mFileServer->open(static_cast<uint16_t>(mConfig.port + 1));
        startTls();
        mSocksProbe =
            std::make_unique<SocksProbe>(mServiceSettings.socksPort, mServiceSettings.socksTimeout);
        mTracker = std::make_unique<HLTrackerRegister>(
            *this, mServerLock, mServiceSettings.trackerPeriod, mServiceSettings.trackerPort);
        mTracker->start();
        startWebServer();
    } catch (...) {
        stopServices();
        mRunning = false;
        mFileServer.reset();
        mTlsListener.reset();
        close();
        throw;
    }
    logServer("info", "Varnel Server started");
    {
        std::scoped_lock lock(mServerLock);
        logServer("info", "transfer connections: at most " +
                              std::to_string(mFileServer->connectionsInAll()) + ", " +
                              std::to_string(mFileServer->connectionsPerAddress()) +
                              " per address");
    }

    serverLoop();
    // Without the server lock: a running job, service or transfer may be waiting for it.
    mNewsWork.stop();
    mFileWork.stop();
    mCopyWork.stop();
    stopServices();
    mFileServer->stopAll();
    shutdownClients();
}

void HLServer::stop() {
    mStopRequested = true;
    if (mRunning.exchange(false)) {
        // The listener belongs to the loop thread; closing it there keeps the pass consistent.
        mLoop.post([this] {
            close();
            if (mTlsListener)
                mTlsListener->close();
            if (mFileServer)
                mFileServer->close();
        });
    }
}

void HLServer::serverLoop() {
    int timeout = kHousekeepingSeconds;
    time_t accumulated = 0;
    while (mRunning.load()) {
        try {
            runPass(timeout, accumulated);
        } catch (const socket_error&) {
            logError("HLServer", 433, "socket error in server loop");
        } catch (const std::logic_error&) {
            logError("HLServer", 439, "logic error in server loop");
        } catch (const std::runtime_error&) {
            logError("HLServer", 445, "runtime error in server loop");
        } catch (const std::exception&) {
            logError("HLServer", 451, "other exception in server loop");
        } catch (...) {
            logError("HLServer", 457, "unknown exception in server loop");
        }
    }
}

void HLServer::runPass(int& timeout, time_t& accumulated) {
    time_t t0 = std::time(nullptr);
    mLoop.runOnce(timeout);
    time_t t1 = std::time(nullptr);
    accumulated += t1 - t0 < 1 ? 1 : t1 - t0;

    std::scoped_lock lock(mServerLock);
    bool housekeep = accumulated >= kHousekeepingSeconds;
    if (!housekeep) {
        timeout = static_cast<int>(kHousekeepingSeconds - accumulated);
    } else {
        timeout = kHousekeepingSeconds;
        accumulated = 0;
        housekeeping(t1);
    }
    // The next wait ends in time for whatever is due within it.
    auto dueIn = [&timeout](int64_t ms) {
        if (ms >= 0)
            timeout = std::clamp(static_cast<int>((ms + 999) / 1000), 1, timeout);
    };
    auto now = std::chrono::steady_clock::now();
    if (mAcceptPause.end(now) && isListening())
        pauseListeners(false);
    dueIn(mAcceptPause.msLeft(now));
    dueIn(mTlsHandshakes.expire(
        now, [this](uint64_t serial) { return tlsHandshaking(serial); },
        [this](uint64_t serial) {
            if (HLClient* client = clientWithSerial(serial))
                client->closeConnection();
        }));
    if (mFileServer) {
        dueIn(mFileServer->resumeAccepting(now));
        // A connection that owes its handshake is closed on time, not at the next housekeeping.
        dueIn(mFileServer->closeLateHandshakes(now));
    }
    sweep(housekeep);
}

void HLServer::housekeeping(time_t now) {
    // Bursts (a wave of logins, a big chat backlog) leave freed buffer memory scattered over
    // the heap; hand whole free pages back so an idle server stays small. A busy server counts
    // a pass as a second, so this runs by the clock, not with every housekeeping.
    if (now - mLastTrim >= kHousekeepingSeconds) {
        mLastTrim = now;
        ::malloc_trim(0);
    }
    mTransfers.expireWaiting();
    mTransfers.closeStalledTransfers();
    // Closing a client may run handlers that send to others; the list itself does not change
    // before the sweep.
    for (size_t i = 0; i < mClients.size(); ++i) {
        HLClient& client = *mClients[i];
        OnlineUser& user = client.user();
        if (user.listed()) {
            if (!(user.flags & Away) &&
                now - user.lastActivityTime >= static_cast<time_t>(mConfig.idleTime)) {
                user.flags |= Away;
                client.announceChange();
            }
        } else if (client.isConnected() && !(client.isModern() && user.loggedIn) &&
                   now - user.lastActivityTime >= kLoginTimeoutSeconds) {
            recordKick(client);
            client.closeConnection();
        }
    }
}

void HLServer::sweep(bool everyClient) {
    if (!mSweepNeeded && !everyClient)
        return;
    mSweepNeeded = false;
    std::erase_if(mClients,
                  [](const std::unique_ptr<HLClient>& client) { return !client->isConnected(); });
}

void HLServer::shutdownClients() {
    std::scoped_lock lock(mServerLock);
    while (!mClients.empty()) {
        std::unique_ptr<HLClient> client = std::move(mClients.front());
        mClients.erase(mClients.begin());
        client->closeConnection();
    }
    if (isListening())
        close();
    if (mTlsListener && mTlsListener->isListening())
        mTlsListener->close();
}

void HLServer::startTls() {
    const uint16_t tlsPort = mConfig.tlsListenPort();
    if (tlsPort == 0 && !mConfig.webTls)
        return;
    if (tlsPort == UINT16_MAX)
        throw std::runtime_error("tls_port leaves no room for its transfer port");
    mTls = loadTlsIdentity(mConfig.tlsCertificatePath, mConfig.tlsKeyPath);
    if (tlsPort == 0)
        return;
    mTlsListener =
        std::make_unique<ListenSocket>([this] { acceptFrom(*mTlsListener, mTls.get()); });
    mTlsListener->create();
    mTlsListener->bind(tlsPort);
    mLoop.addSocket(mTlsListener.get());
    mTlsListener->listen(kBacklog);
    mFileServer->openTls(static_cast<uint16_t>(tlsPort + 1), *mTls);
    logServer("info", "TLS on port " + std::to_string(tlsPort) + ", transfers on " +
                          std::to_string(tlsPort + 1) + ": TLS 1.2 and 1.3");
    logServer("info", TlsContext::kernelTlsAvailable()
                          ? "TLS downloads: kernel TLS (sendfile)"
                          : "TLS downloads: encrypted by the library (no kernel TLS)");
}

bool HLServer::tlsHandshaking(uint64_t serial) {
    HLClient* client = clientWithSerial(serial);
    return client && client->isConnected() && client->socket()->tlsHandshaking();
}

void HLServer::pauseListeners(bool pause) {
    setActive(!pause);
    if (mTlsListener && mTlsListener->isListening())
        mTlsListener->setAccepting(!pause);
}

void HLServer::onAcceptReady() {
    acceptFrom(*this, nullptr);
}

void HLServer::acceptFrom(AsyncTCPSocket& listener, const TlsContext* tls) {
    for (int i = 0; i < kAcceptsPerPass && listener.isActive(); ++i) {
        try {
            acceptOne(listener, tls);
        } catch (const socket_error& e) {
            int error = e.errorNumber();
            if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR)
                return;
            if (!AcceptPause::isExhaustion(error))
                throw;
            // The connections already open are served on; new ones wait for the rest's end.
            std::scoped_lock lock(mServerLock);
            pauseListeners(true);
            if (auto report = mAcceptPause.begin(AcceptPause::Clock::now(), e))
                logError("HLServer", __LINE__, "%s", report->c_str());
            return;
        }
    }
}

void HLServer::acceptOne(AsyncTCPSocket& listener, const TlsContext* tls) {
    std::scoped_lock lock(mServerLock);
    sockaddr_in peer{};
    int handle = listener.acceptConnection(peer);
    auto socket = std::make_unique<HLSocket>(handle, peer);
    std::string address = socket->peerAddressText();
    if (mReserve.holds(handle)) {
        if (uint64_t times = mReserveLog.note(std::chrono::steady_clock::now()))
            logServer("info", {"connections refused", address,
                               std::to_string(times) + " since the last report: the last " +
                                   std::to_string(mReserve.size()) +
                                   " descriptors are kept for the server's own work"});
        return;
    }
    time_t now = std::time(nullptr);
    if (mBanList.matches(address)) {
        logServer("BAN", {address, "UserSetting"});
        return;
    }
    if (mDataBase.isBanned(address, now))
        return;
    if (clientsFrom(socket->peerAddress()) >= mConfig.maxClientPerAddr)
        return;
    if (tls) {
        // Past the bans and the count, before the library does any work for the peer.
        if (!mTlsHandshakes.admit([this](uint64_t serial) { return tlsHandshaking(serial); }))
            return;
        socket->startTls(tls->newSession());
    }
    socket->setMaxSendQueue(mConfig.maxSendQueue);
    mLoop.addSocket(socket.get());
    ++mConnectionCount;
    mClients.push_back(std::make_unique<HLClient>(*this, std::move(socket), now));
    if (tls)
        mTlsHandshakes.add(mClients.back()->serial(), std::chrono::steady_clock::now());
}

size_t HLServer::clientsFrom(uint32_t peerAddress) const {
    size_t count = 0;
    for (const auto& client : mClients)
        if (client->socket() && client->socket()->peerAddress() == peerAddress)
            ++count;
    return count;
}

void HLServer::postToClient(uint64_t serial, std::function<void(HLClient&)> fn) {
    mLoop.post([this, serial, fn = std::move(fn)] {
        std::scoped_lock lock(mServerLock);
        HLClient* client = clientWithSerial(serial);
        if (client && client->isConnected())
            fn(*client);
    });
}

HLClient* HLServer::clientWithSerial(uint64_t serial) {
    // The list is in creation order, and so are the serials.
    auto it = std::lower_bound(
        mClients.begin(), mClients.end(), serial,
        [](const std::unique_ptr<HLClient>& client, uint64_t s) { return client->serial() < s; });
    return it != mClients.end() && (*it)->serial() == serial ? it->get() : nullptr;
}

void HLServer::sendToAll(const HLPacket& transaction, UserFilter filter) {
    sendToAllExcept(transaction, nullptr, filter);
}

void HLServer::sendToAll(const HLPacket& transaction, const HLPacket& utf8, UserFilter filter) {
    sendToAllExcept(transaction, nullptr, filter, &utf8);
}

namespace {

std::vector<uint8_t> encoded(const HLPacket& transaction) {
    uint32_t size = transaction.encodedSize();
    std::vector<uint8_t> bytes(size);
    transaction.encode(bytes.data(), size);
    return bytes;
}

} // namespace

void HLServer::sendToAllExcept(const HLPacket& transaction, const HLClient* except,
                               UserFilter filter, const HLPacket* utf8) {
    // One encoding for every receiver of each form, the UTF-8 one made when the first client
    // that takes it comes; each connection only numbers its copy.
    const std::vector<uint8_t> cp932Bytes = encoded(transaction);
    std::vector<uint8_t> utf8Bytes;
    for (size_t i = 0; i < mClients.size(); ++i) {
        HLClient& client = *mClients[i];
        if (&client == except || !client.socket() || !client.user().listed())
            continue;
        if (filter && !filter(client.user()))
            continue;
        if (!client.takesUtf8()) {
            client.socket()->sendEncoded(cp932Bytes.data(),
                                         static_cast<uint32_t>(cp932Bytes.size()));
            continue;
        }
        if (utf8Bytes.empty())
            utf8Bytes = encoded(utf8 ? *utf8 : utf8Copy(transaction));
        client.socket()->sendEncoded(utf8Bytes.data(), static_cast<uint32_t>(utf8Bytes.size()));
    }
}

void HLServer::sendToUserId(const HLPacket& transaction, uint16_t userId) {
    for (auto& client : mClients) {
        if (client->user().listed() && client->user().userId == userId) {
            client->send(transaction);
            return;
        }
    }
}

HLClient* HLServer::findUser(uint32_t userId) {
    if (userId == 0 || userId > UINT16_MAX)
        return nullptr;
    for (auto& client : mClients)
        if (client->user().loggedIn && client->user().userId == userId)
            return client.get();
    return nullptr;
}

uint16_t HLServer::nextUserId() {
    uint16_t id = mNextUserId == 0 ? 1 : mNextUserId;
    bool taken = true;
    while (taken) {
        taken = false;
        for (const auto& client : mClients) {
            if (client->user().userId == id) {
                id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
                taken = true;
                break;
            }
        }
    }
    mNextUserId = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    return id;
}

void HLServer::recordKick(HLClient& client) {
    uint32_t address = client.isConnected() ? client.socket()->peerAddress() : 0;
    if (mKickHistory.recordKick(client.user().nickname, address, std::time(nullptr),
                                mConfig.banTime))
        banClient(client, "being kicked too many times", mConfig.banTime);
}

namespace {
const char* const kGuessingPasswords = "guessing passwords";
}

void HLServer::recordLoginFailure(HLClient& client) {
    if (!client.isConnected())
        return;
    if (mLoginFailures.recordFailure(client.socket()->peerAddress(), std::time(nullptr),
                                     mConfig.banTime))
        banClient(client, kGuessingPasswords, mConfig.banTime);
}

void HLServer::recordLoginFailure(uint32_t address, const std::string& addressText,
                                  std::string_view login) {
    time_t now = std::time(nullptr);
    if (!mLoginFailures.recordFailure(address, now, mConfig.banTime))
        return;
    mDataBase.addBan(addressText, kGuessingPasswords, mConfig.banTime, now);
    logServer("BAN", {addressText, login, "", kGuessingPasswords});
}

void HLServer::disconnectLogin(const std::string& login) {
    for (size_t i = 0; i < mClients.size(); ++i) {
        HLClient& client = *mClients[i];
        if (client.user().loggedIn && client.user().account.login == login)
            client.closeConnection();
    }
}

void HLServer::applyAccountChange(const Account& account) {
    for (size_t i = 0; i < mClients.size(); ++i) {
        HLClient& client = *mClients[i];
        OnlineUser& user = client.user();
        if (!user.loggedIn || user.account.login != account.login)
            continue;
        if (account.access.has(DisconnectUser))
            user.flags |= Admin;
        else
            user.flags &= static_cast<uint16_t>(~Admin);
        user.account = account;
        client.announceChange();
        client.sendAccess(false);
    }
}

void HLServer::queuePosition(uint16_t userId, uint32_t reference, uint32_t position) {
    HLPacket notice(TranQueuePosition);
    notice.addIntField(FieldTransferRef, reference, 4);
    notice.addIntField(FieldWaitingCount, position, 4);
    sendToUserId(notice, userId);
}

void HLServer::sendToNewsReaders(const HLPacket& transaction) {
    sendToAll(transaction, readNewsFilter);
}

bool HLServer::postsUploads() const {
    return mConfig.upNewsCheck;
}

TrackerValues HLServer::trackerValues() {
    std::scoped_lock lock(mServerLock);
    TrackerValues values;
    values.name = mConfig.name;
    values.description = mConfig.description;
    values.port = mConfig.port;
    values.userCount = mClients.size();
    values.trackers = mConfig.trackers;
    return values;
}

void HLServer::openNews() {
    NewsLimits limits;
    limits.maxArticlesPerCategory = mConfig.maxNewsArticles;
    limits.maxDatabaseBytes = mConfig.maxThreadedNewsSize;
    limits.maxDepth = mConfig.maxNewsDepth;
    // The operator's name is the server's own text, as the server name is.
    std::string first(cutCP932AtCharacter(mConfig.firstNewsCategory, kMaxNewsNameBytes));
    try {
        mNews = std::make_unique<NewsStore>(mConfig.threadedNewsPath, limits,
                                            NewsText{first, cp932ForModern(first, kMaxNameBytes)});
    } catch (const NewsStoreError& e) {
        // The rest of the server runs; news requests are answered that there is no news.
        logError("HLServer", __LINE__, "threaded news unavailable: %s", e.what());
    }
}

void HLServer::startWebServer() {
    // The web pages live on the port after the transfer port; a server so high that there is
    // none goes without them.
    if (mConfig.port > UINT16_MAX - 2) {
        logError("HLServer", __LINE__, "no port for the web administration above %u",
                 static_cast<unsigned>(mConfig.port));
        return;
    }
    mWebBackend = std::make_unique<HLWebBackend>(*this);
    WebServer::Settings settings;
    settings.port = static_cast<uint16_t>(mConfig.port + 2);
    settings.connectionLimit = mConfig.webConnections;
    settings.connectionsPerAddress = mConfig.webConnectionsPerAddr;
    settings.requestTime = std::chrono::seconds(mConfig.webRequestTime);
    if (mConfig.webTls && mTls) {
        settings.tlsCertificatePem = mTls->certificatePem();
        settings.tlsKeyPem = mTls->keyPem();
    }
    mWebServer = std::make_unique<WebServer>(*mWebBackend, settings);
    // A port that is taken is logged; the protocol server runs on without the pages.
    mWebServer->start();
}

void HLServer::stopServices() {
    // The web thread may be waiting for the server lock in a page; stopping it waits for that
    // page, so it happens here, without the lock, on the server's own thread.
    if (mWebServer)
        mWebServer->stop();
    // The lookup service stops after these: the tracker's lookups call back into it.
    if (mTracker)
        mTracker->stop();
    if (mSocksProbe)
        mSocksProbe->stop();
    mCommandRunner.stop();
}

void HLServer::probeSocks(HLClient& client) {
    if (!mSocksProbe || !client.isConnected())
        return;
    uint32_t address = client.socket()->peerAddress();
    // A probe of this address is under way; its result covers this connection too.
    if (!mSocksProbed.insert(address).second)
        return;
    bool started = mSocksProbe->probe(address, [this, address](SocksResult result) {
        std::scoped_lock lock(mServerLock);
        mSocksProbed.erase(address);
        socksDetected(address, result);
    });
    if (!started)
        mSocksProbed.erase(address); // skipped (logged) or stopping: the login goes on
}

void HLServer::socksDetected(uint32_t address, SocksResult result) {
    if (result == SocksResult::None)
        return;
    // The level when the answer comes is the one that counts.
    uint8_t level = mConfig.socksDetect;
    const char* reason =
        result == SocksResult::Version4 ? "using a SOCKSv4 proxy" : "using a SOCKSv5 proxy";
    for (size_t i = 0; i < mClients.size(); ++i) {
        HLClient& client = *mClients[i];
        if (!client.isConnected() || client.socket()->peerAddress() != address)
            continue;
        if (level == 1) {
            HLClient::ChatNotice notice = client.nameNotice(209);
            sendToAll(notice.cp932, notice.utf8, administratorFilter);
        } else if (level == 2) {
            banClient(client, reason, 0);
        }
    }
}
