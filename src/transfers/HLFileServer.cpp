/*
 * Accepts transfer connections on a plain and an optional TLS port and keeps each as an HLTransfer
 * in one list guarded by the server lock. A new connection passes the login check and the caps
 * before a transfer object takes its descriptor. Other threads reach a transfer by posting its
 * serial to the event loop, where it is looked up again under the lock. An ended transfer is
 * likewise removed by a posted task, which joins its worker after the lock is released. Shutdown
 * closes the listeners, wakes or closes the transfers and joins what remains.
 */
#include "transfers/HLFileServer.h"

#include "config/ServerConfig.h"
#include "net/EventLoop.h"
#include "net/SocketError.h"
#include "net/TlsContext.h"
#include "net/TlsHandshakeWatch.h"
#include "storage/Log.h"
#include "transfers/HLTransfer.h"
#include "transfers/TransferHost.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clients of one download burst connect together; a short queue would drop their requests and
// make them retry a second later.
constexpr int kBacklog = SOMAXCONN;
// Bounds the accepts of one readiness event, so that a long burst cannot keep the loop from its
// other sockets.
constexpr int kAcceptsPerPass = 64;

std::string addressText(const sockaddr_in& peer) {
    // Zeroed, so a failed conversion leaves an empty string.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

std::mutex gTimingsLock;
TransferTimings gTimings;

} // namespace

void setTransferTimingsForTesting(const TransferTimings& timings) {
    std::scoped_lock lock(gTimingsLock);
    gTimings = timings;
}

TransferTimings transferTimings() {
    std::scoped_lock lock(gTimingsLock);
    return gTimings;
}

// The timings are copied once here; a later change does not reach a server that already exists.
HLFileServer::HLFileServer(TransferHost& host) : mHost(host), mTimings(transferTimings()) {}

HLFileServer::~HLFileServer() {
    // Has to come before the members go, because running workers still use this object and its
    // list. After an earlier stopAll it finds nothing left to do.
    stopAll();
}

void HLFileServer::open(uint16_t port) {
    // Read before any connection can arrive, since keeps and connectionsInAll depend on it. The
    // TLS port is checked against the same reserve, and openTls does not set it.
    mReserve = DescriptorReserve::current();
    create();
    bind(port);
    mHost.eventLoop().addSocket(this);
    listen(kBacklog);
}

void HLFileServer::openTls(uint16_t port, const TlsContext& tls) {
    mTls = &tls;
    mTlsListener = std::make_unique<ListenSocket>([this] { acceptFrom(*mTlsListener, mTls); });
    mTlsListener->create();
    mTlsListener->bind(port);
    mHost.eventLoop().addSocket(mTlsListener.get());
    mTlsListener->listen(kBacklog);
}

void HLFileServer::close() {
    if (mTlsListener)
        mTlsListener->close();
    // Qualified, because a plain close() would call this override again.
    AsyncTCPSocket::close();
}

void HLFileServer::onAcceptReady() {
    acceptFrom(*this, nullptr);
}

void HLFileServer::acceptFrom(AsyncTCPSocket& listener, const TlsContext* tls) {
    // The listener is checked each round, as it may have been closed or set to rest during the
    // pass.
    for (int i = 0; i < kAcceptsPerPass && listener.isActive(); ++i) {
        try {
            acceptOne(listener, tls);
        } catch (const socket_error& e) {
            // Any socket error ends the pass, but only a shortage of descriptors stops accepting.
            // Both listeners rest then, because they draw on the same descriptors and the other
            // port would run into the same error.
            if (AcceptPause::isExhaustion(e.errorNumber())) {
                std::scoped_lock lock(mHost.serverLock());
                setActive(false);
                if (mTlsListener)
                    mTlsListener->setAccepting(false);
                if (auto report = mPause.begin(AcceptPause::Clock::now(), e))
                    logError("HLFileServer", __LINE__, "transfer port: %s", report->c_str());
            }
            return;
        }
    }
}

int64_t HLFileServer::resumeAccepting(AcceptPause::Clock::time_point now) {
    // The rest is ended first, whether or not the server still listens; the second test keeps a
    // closed listener from being made active again.
    if (mPause.end(now) && isListening()) {
        setActive(true);
        if (mTlsListener && mTlsListener->isListening())
            mTlsListener->setAccepting(true);
    }
    return mPause.msLeft(now);
}

uint32_t HLFileServer::connectionsPerAddress() const {
    return mHost.settings().transferConnectionsPerAddress();
}

uint32_t HLFileServer::connectionsInAll() const {
    // A running transfer holds its file as well as its connection, and the clients, the logs
    // and the web pages need descriptors of their own.
    uint64_t share = std::max<uint64_t>(mReserve.limit() / 4, 1);
    // With a limit of 1024 the share is 256: a setting of 400 is held to 256, a setting of 100
    // stays 100. The floor of 1 above still admits one transfer when the limit is below 4.
    return static_cast<uint32_t>(
        std::min<uint64_t>(mHost.settings().maxTransferConnections, share));
}

bool HLFileServer::keeps(const sockaddr_in& peer, int handle, bool tls) {
    const uint32_t address = peer.sin_addr.s_addr;
    // An ended transfer has closed its connection and only waits to be destroyed. Both ports
    // count against the same caps.
    size_t inAll = 0;
    size_t fromAddress = 0;
    size_t handshaking = 0;
    for (const auto& transfer : mTransfers) {
        if (transfer->stage() == HLTransfer::Stage::Ended)
            continue;
        ++inAll;
        if (transfer->socket().peerAddress() == address)
            ++fromAddress;
        if (transfer->socket().tlsHandshaking())
            ++handshaking;
    }
    const uint32_t perAddress = connectionsPerAddress();
    const uint32_t total = connectionsInAll();
    // Applies to new TLS connections alone, and is refused without a note in the refusal log.
    if (tls && handshaking >= TlsHandshakeWatch::kMaxInProgress)
        return false;
    // The new connection is not in the list yet, hence the strict comparisons: with a cap of 3 per
    // address, one that finds 2 open is kept as the third.
    if (fromAddress < perAddress && inAll < total && !mReserve.holds(handle))
        return true;
    // A count of 0 means no report is due yet; otherwise the line covers the refusals gathered
    // since the last one.
    if (uint64_t times = mRefusalLog.note(AcceptPause::Clock::now()))
        logServer("info", {"transfer connections refused", addressText(peer),
                           std::to_string(times) + " since the last report, at most " +
                               std::to_string(perAddress) + " per address and " +
                               std::to_string(total) + " in all, none in the last " +
                               std::to_string(mReserve.size()) + " descriptors"});
    return false;
}

void HLFileServer::acceptOne(AsyncTCPSocket& listener, const TlsContext* tls) {
    sockaddr_in peer{};
    // The descriptor is a bare number until HLTransfer takes it below, so each refusal on the way
    // must close it. A failed accept throws through to acceptFrom, which ends the pass.
    int handle = listener.acceptConnection(peer);
    std::scoped_lock lock(mHost.serverLock());
    // Only an address with a logged-in user may open a transfer; the reference decides which.
    if (!mHost.hasLoggedInUserAt(peer.sin_addr.s_addr)) {
        ::close(handle);
        return;
    }
    if (!keeps(peer, handle, tls != nullptr)) {
        ::close(handle);
        return;
    }
    // Serials only count up, so a task posted for a transfer that is gone finds nothing rather
    // than a newer connection.
    auto transfer = std::make_unique<HLTransfer>(mHost, *this, mNextSerial++, handle, peer);
    // TLS starts before the socket joins the loop, so that the first bytes read are taken as TLS
    // records and not as the transfer handshake.
    if (tls)
        transfer->socket().startTls(tls->newSession());
    mHost.eventLoop().addSocket(&transfer->socket());
    mTransfers.push_back(std::move(transfer));
}

void HLFileServer::postToTransfer(uint64_t serial, std::function<void(HLTransfer&)> fn) {
    // Carries the serial and not a pointer: the transfer may be reaped before the task runs, and
    // fn is then dropped without being called.
    mHost.eventLoop().post([this, serial, fn = std::move(fn)] {
        std::scoped_lock lock(mHost.serverLock());
        auto found = std::find_if(mTransfers.begin(), mTransfers.end(),
                                  [serial](const auto& t) { return t->serial() == serial; });
        if (found != mTransfers.end())
            fn(**found);
    });
}

void HLFileServer::transferEnded(HLTransfer& transfer) {
    uint64_t serial = transfer.serial();
    // Posted rather than done here, because the caller is the transfer itself, often on its own
    // worker, which can neither join itself nor destroy the object it is running in.
    mHost.eventLoop().post([this, serial] { reap(serial); });
}

void HLFileServer::reap(uint64_t serial) {
    // Declared outside the locked block, so the join and the destruction both happen after the
    // server lock is released.
    std::unique_ptr<HLTransfer> ended;
    {
        std::scoped_lock lock(mHost.serverLock());
        auto found = std::find_if(mTransfers.begin(), mTransfers.end(),
                                  [serial](const auto& t) { return t->serial() == serial; });
        // stopAll may have taken the transfer out of the list already.
        if (found == mTransfers.end())
            return;
        ended = std::move(*found);
        mTransfers.erase(found);
    }
    // The worker has reported its end and only returns now; it needs no lock for that.
    ended->joinWorker();
}

int64_t HLFileServer::closeLateHandshakes(std::chrono::steady_clock::time_point now) {
    int64_t next = -1;
    // Closing reports through a posted task, so the list stays as it is here.
    for (size_t i = 0; i < mTransfers.size(); ++i) {
        HLTransfer& transfer = *mTransfers[i];
        // A negative handle means the connection is closed and only waits to be reaped; closing it
        // again would serve nothing.
        if (transfer.stage() != HLTransfer::Stage::Handshake || transfer.socket().handle() < 0)
            continue;
        // A TLS handshake has the shorter of its own deadline and the transfer's.
        auto limit = mTimings.handshake;
        if (transfer.socket().tlsHandshaking())
            limit = std::min<std::chrono::milliseconds>(limit, TlsHandshakeWatch::deadline());
        // Accepted 10 seconds ago with a limit of 30000 ms leaves 20000. Less than a whole
        // millisecond is cut to 0 and counts as late, so a returned wait is at least 1.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.acceptedAt() +
                                                                          limit - now);
        if (left.count() <= 0)
            transfer.socket().close();
        else if (next < 0 || left.count() < next)
            next = left.count();
    }
    return next;
}

void HLFileServer::stopAll() {
    std::vector<std::unique_ptr<HLTransfer>> all;
    {
        std::scoped_lock lock(mHost.serverLock());
        if (handle() >= 0)
            close();
        for (size_t i = 0; i < mTransfers.size(); ++i) {
            HLTransfer& transfer = *mTransfers[i];
            // A running transfer's descriptor belongs to its worker, so it is only shut down,
            // which wakes the worker's blocking calls; the worker then closes it. The others are
            // still the loop's and are closed directly.
            if (transfer.stage() == HLTransfer::Stage::Running)
                transfer.shutdown();
            else if (transfer.socket().handle() >= 0)
                transfer.socket().close();
        }
    }
    // The workers take the server lock on their way out.
    for (;;) {
        {
            // Takes the whole list in one step and joins outside the lock, then looks again until
            // a round finds it empty. A reap still queued for one of these finds no entry and
            // returns.
            std::scoped_lock lock(mHost.serverLock());
            for (auto& transfer : mTransfers)
                all.push_back(std::move(transfer));
            // The moved-from pointers are null, and the searches by serial would dereference them.
            mTransfers.clear();
        }
        if (all.empty())
            break;
        for (auto& transfer : all)
            transfer->joinWorker();
        all.clear();
    }
}
