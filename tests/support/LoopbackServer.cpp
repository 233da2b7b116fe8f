#include "LoopbackServer.h"

#include <stdexcept>

class LoopbackServer::Listener : public AsyncTCPSocket {
public:
    explicit Listener(LoopbackServer& owner) : mOwner(owner) {}
    void onAcceptReady() override {
        sockaddr_in peer{};
        int handle = acceptConnection(peer);
        mOwner.accepted(std::make_unique<HLSocket>(handle, peer));
    }

private:
    LoopbackServer& mOwner;
};

struct LoopbackServer::Connection : HLSocketCallback {
    LoopbackServer& owner;
    std::unique_ptr<HLSocket> socket;
    std::vector<Inbound> received;
    bool closed = false;

    Connection(LoopbackServer& o, std::unique_ptr<HLSocket> s) : owner(o), socket(std::move(s)) {}

    void onTransaction(HLPacket& t) override {
        Inbound in{t.typeWord(), t.taskNumber(), {}};
        for (size_t k = 0; k < t.fieldCount(); ++k) {
            HLField f = t.field(k);
            in.fields.emplace_back(f.id(), f.fieldText());
        }
        std::scoped_lock lock(owner.mLock);
        received.push_back(std::move(in));
        owner.mChanged.notify_all();
    }
    void onConnectionClosed() override {
        std::scoped_lock lock(owner.mLock);
        closed = true;
        owner.mChanged.notify_all();
    }
};

LoopbackServer::LoopbackServer(uint32_t maxSendQueue) : mMaxSendQueue(maxSendQueue) {
    mListener = std::make_unique<Listener>(*this);
    mListener->create();
    mListener->bind(0, 0x7F000001);
    mLoop.addSocket(mListener.get());
    mListener->listen(64);
    mPort = mListener->localPort();
    mThread = std::thread([this] {
        while (mRunning.load())
            mLoop.runOnce(1);
    });
}

LoopbackServer::~LoopbackServer() {
    // Sockets are torn down on the loop thread, then the thread ends.
    onLoop([this] {
        std::scoped_lock lock(mLock);
        mConnections.clear();
        mListener.reset();
    });
    mRunning = false;
    mLoop.wake();
    mThread.join();
}

void LoopbackServer::accepted(std::unique_ptr<HLSocket> socket) {
    socket->setMaxSendQueue(mMaxSendQueue);
    mLoop.addSocket(socket.get());
    auto connection = std::make_unique<Connection>(*this, std::move(socket));
    connection->socket->setCallback(connection.get());
    std::scoped_lock lock(mLock);
    mConnections.push_back(std::move(connection));
    mChanged.notify_all();
}

void LoopbackServer::onLoop(std::function<void()> fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    mLoop.post([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

HLSocket* LoopbackServer::connection(size_t i, int timeoutMs) {
    std::unique_lock lock(mLock);
    if (!mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return mConnections.size() > i; }))
        return nullptr;
    return mConnections[i]->socket.get();
}

std::vector<LoopbackServer::Inbound> LoopbackServer::waitForTransactions(size_t i, size_t n,
                                                                         int timeoutMs) {
    std::unique_lock lock(mLock);
    mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return mConnections.size() > i && mConnections[i]->received.size() >= n;
    });
    if (mConnections.size() <= i)
        return {};
    return mConnections[i]->received;
}

bool LoopbackServer::waitClosed(size_t i, int timeoutMs) {
    std::unique_lock lock(mLock);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mConnections.size() > i && mConnections[i]->closed; });
}

void LoopbackServer::sendFrom(size_t i, const HLPacket& transaction) {
    HLSocket* socket = connection(i);
    if (!socket)
        throw std::runtime_error("no such connection");
    onLoop([&] { socket->send(transaction); });
}
