/*
 * Runs the listening socket and owns the accepted connections. Each pass of the loop handles
 * events, then sweeps out closed connections under the server lock, which the sockets share
 * through a static pointer.
 */
#include "protocol/HLServer.h"

#include <algorithm>

namespace {
constexpr int kWaitSeconds = 20;
constexpr int kBacklog = 5;
} // namespace

HLServer::HLServer(uint16_t port) : mPort(port) {
    HLSocket::setServerLock(&mServerLock);
}

HLServer::~HLServer() {
    std::scoped_lock lock(mServerLock);
    mClients.clear();
    HLSocket::setServerLock(nullptr);
}

void HLServer::run() {
    if (mRunning.exchange(true))
        return;
    create();
    bind(mPort);
    mLoop.addSocket(this);
    listen(kBacklog);
    while (mRunning.load()) {
        mLoop.runOnce(kWaitSeconds);
        // Dead sockets are destroyed here, after the pass, and not inside their own callbacks.
        std::scoped_lock lock(mServerLock);
        sweep();
    }
    std::scoped_lock lock(mServerLock);
    // HLSocket::close takes the server lock again, which works because the mutex is recursive.
    for (auto& client : mClients)
        client->close();
    mClients.clear();
}

void HLServer::stop() {
    if (mRunning.exchange(false))
        mLoop.post([this] { close(); });
}

void HLServer::onAcceptReady() {
    std::scoped_lock lock(mServerLock);
    sockaddr_in peer{};
    int handle = acceptConnection(peer);
    auto socket = std::make_unique<HLSocket>(handle, peer);
    mLoop.addSocket(socket.get());
    mClients.push_back(std::move(socket));
}

void HLServer::sweep() {
    std::erase_if(mClients, [](const std::unique_ptr<HLSocket>& s) { return !s->isConnected(); });
}
