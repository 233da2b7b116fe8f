#include "transfers/HLFileServer.h"

#include "storage/Log.h"
#include "net/EventLoop.h"
#include "net/SocketError.h"
#include "protocol/HLClient.h"
#include "protocol/HLServer.h"
#include "transfers/HLTransfer.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clients of one download burst connect together; a short queue would drop their requests and
// make them retry a second later.
constexpr int kBacklog = SOMAXCONN;
constexpr int kAcceptsPerPass = 64;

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

HLFileServer::HLFileServer(HLServer& server) : mServer(server), mTimings(transferTimings()) {}

HLFileServer::~HLFileServer() {
    stopAll();
}

void HLFileServer::open(uint16_t port) {
    create();
    bind(port);
    mServer.eventLoop().addSocket(this);
    listen(kBacklog);
}

void HLFileServer::onAcceptReady() {
    for (int i = 0; i < kAcceptsPerPass && isActive(); ++i) {
        try {
            acceptOne();
        } catch (const socket_error& e) {
            int error = e.errorNumber();
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors: rest until the next pass instead of spinning.
                std::scoped_lock lock(mServer.serverLock());
                mAcceptPaused = true;
                setActive(false);
            }
            return;
        }
    }
}

void HLFileServer::resumeAccepting() {
    if (mAcceptPaused && isListening()) {
        mAcceptPaused = false;
        setActive(true);
    }
}

void HLFileServer::acceptOne() {
    sockaddr_in peer{};
    int handle = acceptConnection(peer);
    std::scoped_lock lock(mServer.serverLock());
    // Only an address with a logged-in user may open a transfer; the reference decides which.
    const auto& clients = mServer.clients();
    bool admitted = std::any_of(clients.begin(), clients.end(), [&peer](const auto& client) {
        return client->user().loggedIn && client->isConnected() &&
               client->socket()->peerAddress() == peer.sin_addr.s_addr;
    });
    if (!admitted) {
        ::close(handle);
        return;
    }
    auto transfer = std::make_unique<HLTransfer>(mServer, *this, mNextSerial++, handle, peer);
    mServer.eventLoop().addSocket(&transfer->socket());
    mTransfers.push_back(std::move(transfer));
}

void HLFileServer::postToTransfer(uint64_t serial, std::function<void(HLTransfer&)> fn) {
    mServer.eventLoop().post([this, serial, fn = std::move(fn)] {
        std::scoped_lock lock(mServer.serverLock());
        auto found = std::find_if(mTransfers.begin(), mTransfers.end(),
                                  [serial](const auto& t) { return t->serial() == serial; });
        if (found != mTransfers.end())
            fn(**found);
    });
}

void HLFileServer::transferEnded(HLTransfer& transfer) {
    uint64_t serial = transfer.serial();
    mServer.eventLoop().post([this, serial] { reap(serial); });
}

void HLFileServer::reap(uint64_t serial) {
    std::unique_ptr<HLTransfer> ended;
    {
        std::scoped_lock lock(mServer.serverLock());
        auto found = std::find_if(mTransfers.begin(), mTransfers.end(),
                                  [serial](const auto& t) { return t->serial() == serial; });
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
        if (transfer.stage() != HLTransfer::Stage::Handshake || transfer.socket().handle() < 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            transfer.acceptedAt() + mTimings.handshake - now);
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
        std::scoped_lock lock(mServer.serverLock());
        if (handle() >= 0)
            close();
        for (size_t i = 0; i < mTransfers.size(); ++i) {
            HLTransfer& transfer = *mTransfers[i];
            if (transfer.stage() == HLTransfer::Stage::Running)
                transfer.shutdown();
            else if (transfer.socket().handle() >= 0)
                transfer.socket().close();
        }
    }
    // The workers take the server lock on their way out.
    for (;;) {
        {
            std::scoped_lock lock(mServer.serverLock());
            for (auto& transfer : mTransfers)
                all.push_back(std::move(transfer));
            mTransfers.clear();
        }
        if (all.empty())
            break;
        for (auto& transfer : all)
            transfer->joinWorker();
        all.clear();
    }
}
