#pragma once

#include "services/SocksAnswer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class InspectSOCKSThread;

// Probes guests' addresses for an open SOCKS proxy, each probe on a thread the service owns.
// A probe connects to the address it is given and to no other, on one port, at most twice (the
// first request, then the second when the first gave no verdict); each connect and each read
// gives up after the time-out. While a probe of an address runs, further requests for that
// address wait for its result instead of connecting again.
class SocksProbe {
public:
    // Called once per request with the probe's verdict, on the probe's thread, with none of the
    // service's locks held, so it may take the server lock. A probe cut short by stop() calls
    // nothing, and no callback runs after stop() returned.
    using ResultCallback = std::function<void(SocksResult)>;

    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(10);

    // port and timeout are there for tests; the server uses the defaults.
    explicit SocksProbe(uint16_t port = kSocksPort, std::chrono::milliseconds timeout = kTimeout);
    SocksProbe(const SocksProbe&) = delete;
    SocksProbe& operator=(const SocksProbe&) = delete;

    // stop().
    ~SocksProbe();

    // Probes address (IPv4, network byte order) and later calls callback with the result, or
    // joins the probe of that address already running. Never blocks on the network; may be
    // called under the server lock. Returns false, after an error-log entry, when the probe
    // cannot start (no thread, or the service is stopping): callback is then never called.
    bool probe(uint32_t address, ResultCallback callback);

    // Ends every probe within a second and joins their threads; results of probes cut short are
    // dropped. Later probe() calls are refused. Must be called without the server lock (a
    // probe's callback may be waiting for it).
    void stop();

private:
    friend class InspectSOCKSThread;

    // Called by a probe's thread with its verdict: delivers it to the waiters unless stopping.
    void finish(InspectSOCKSThread& probe, SocksResult result);
    // Takes the threads that have finished delivering out of the list; the caller joins them.
    std::vector<std::unique_ptr<InspectSOCKSThread>> takeFinishedLocked();

    const uint16_t mPort;
    const std::chrono::milliseconds mTimeout; // for each connect and each read
    int mStopEvent = -1;                      // eventfd, readable once stop() began

    std::mutex mStopLock; // held by stop() while it joins, so that a second stop() waits too
    std::mutex mLock;     // guards the members below and every probe's waiters and state
    bool mStopping = false;
    std::vector<std::unique_ptr<InspectSOCKSThread>> mProbes; // not yet joined
};
