// The transfer listener on the server port + 1 and the owner of every transfer connection.
//
// A connection is kept only when a logged-in user connects from the same address, and only
// while that address and all addresses together hold fewer open transfer connections than
// their caps (the rest are closed at once: a guest must not be able to use up the server's
// descriptors); which transfer it carries is decided by the reference of its handshake alone.
// The file server owns each HLTransfer from accept until the transfer has ended and its thread
// has been joined, which happens on the loop thread; stopAll ends them all at shutdown.
#pragma once

#include "net/AcceptPause.h"
#include "net/AsyncTCPSocket.h"
#include "net/DescriptorReserve.h"
#include "net/ListenSocket.h"
#include "storage/LogThrottle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HLTransfer;
class TlsContext;
class TransferHost;

// How long the waits of a transfer last. Tests shorten them; the server uses the defaults.
struct TransferTimings {
    std::chrono::milliseconds handshake{30000}; // until the 16 handshake bytes must be in
    std::chrono::seconds stall{300};            // without a byte before a transfer is stalled
    std::chrono::milliseconds endPause{2000};   // a download waits this long for its client
                                                // to read the last bytes and close
};
// Sets the timings of file servers made from now on; {} restores the defaults.
void setTransferTimingsForTesting(const TransferTimings& timings);
TransferTimings transferTimings();

class HLFileServer : public AsyncTCPSocket {
public:
    // host must outlive the file server.
    explicit HLFileServer(TransferHost& host);
    ~HLFileServer() override;

    // Binds to port, joins the loop and listens. Throws socket_error (the port is taken).
    // The cap on all transfer connections is held to a quarter of the descriptor limit that
    // holds now, and no connection is kept in the descriptor reserve of that limit.
    void open(uint16_t port);
    // Listens on port for transfers over TLS as well: the same transfers, caps and
    // coordinator; each connection first completes its TLS handshake (within the TLS
    // handshake deadline, at most TlsHandshakeWatch::kMaxInProgress at once). tls must outlive
    // the file server. Throws socket_error (the port is taken).
    void openTls(uint16_t port, const TlsContext& tls);

    void onAcceptReady() override;
    // Closes both listeners (the plain and the TLS transfer port).
    void close() override;
    // Listens again once a rest for want of descriptors is over. Loop thread, each pass, under
    // the server lock. Returns the milliseconds until it tries, or -1 when it does not rest.
    int64_t resumeAccepting(AcceptPause::Clock::time_point now);

    // The caps in force now (max_transfer_per_addr, max_transfer_connections held to the
    // descriptor share). Under the server lock.
    uint32_t connectionsPerAddress() const;
    uint32_t connectionsInAll() const;

    // Runs fn on the loop thread, under the server lock, for the transfer with this serial
    // while it still exists. Safe from any thread.
    void postToTransfer(uint64_t serial, std::function<void(HLTransfer&)> fn);
    // The transfer has ended: it is destroyed on the loop thread once its thread has returned.
    // Under the server lock, from any thread.
    void transferEnded(HLTransfer& transfer);

    // Closes every connection whose handshake has not come in time. Loop thread, under the
    // server lock. Returns the milliseconds until the next deadline, or -1 when none waits.
    int64_t closeLateHandshakes(std::chrono::steady_clock::time_point now);

    // Closes the listener, shuts every transfer down and waits for every worker. Loop thread,
    // without the server lock (the workers take it on their way out).
    void stopAll();

    const TransferTimings& timings() const noexcept { return mTimings; }
    size_t transferCount() const noexcept { return mTransfers.size(); }

private:
    void acceptFrom(AsyncTCPSocket& listener, const TlsContext* tls);
    void acceptOne(AsyncTCPSocket& listener, const TlsContext* tls);
    // Whether the connection accepted as handle from peer stays under both caps and out of
    // the descriptor reserve; logs a refusal (sparingly). Under the server lock.
    bool keeps(const sockaddr_in& peer, int handle, bool tls);
    void reap(uint64_t serial);

    TransferHost& mHost;
    const TransferTimings mTimings;
    uint64_t mNextSerial = 1;
    DescriptorReserve mReserve;                          // of the limit that held at open
    AcceptPause mPause;                                  // under the server lock
    LogThrottle mRefusalLog;                             // under the server lock
    std::vector<std::unique_ptr<HLTransfer>> mTransfers; // in accept order; server lock
    const TlsContext* mTls = nullptr;                    // set by openTls
    std::unique_ptr<ListenSocket> mTlsListener;          // on the TLS transfer port
};
