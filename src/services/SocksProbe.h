#pragma once

#include "net/WorkerPool.h"
#include "services/SocksAnswer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

// How many probes run at once, and how many more may wait for a thread.
struct SocksProbeLimits {
    size_t probesAtOnce = 8;
    size_t probesWaiting = 64;
};

// Probes guests' addresses for an open SOCKS proxy on a few threads the service owns. A probe
// connects to the address it is given and to no other, on one port, at most twice (the first
// request, then the second when the first gave no verdict); each connect and each read gives up
// after the time-out. While a probe of an address waits or runs, further requests for that
// address wait for its result instead of connecting again. At most probesAtOnce probes run at
// a time and probesWaiting more wait for a thread; a request beyond that is skipped, and one
// error-log line tells of each burst of skipped requests.
class SocksProbe {
public:
    // Called once per request with the probe's verdict, on the probe's thread, with none of the
    // service's locks held, so it may take the server lock. A probe cut short by stop() calls
    // nothing, and no callback runs after stop() returned.
    using ResultCallback = std::function<void(SocksResult)>;

    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(10);
    using Limits = SocksProbeLimits;

    // port, timeout and limits are there for tests; the server uses the defaults.
    explicit SocksProbe(uint16_t port = kSocksPort, std::chrono::milliseconds timeout = kTimeout,
                        Limits limits = {});
    SocksProbe(const SocksProbe&) = delete;
    SocksProbe& operator=(const SocksProbe&) = delete;

    // stop().
    ~SocksProbe();

    // Probes address (IPv4, network byte order) and later calls callback with the result, or
    // joins the probe of that address already waiting or running. Never blocks on the network;
    // may be called under the server lock. Returns false when the probe is not made (the
    // service is stopping, or too many probes wait already): callback is then never called.
    bool probe(uint32_t address, ResultCallback callback);

    // Ends every probe within a second and joins their threads; results of probes cut short are
    // dropped. Later probe() calls are refused. Must be called without the server lock (a
    // probe's callback may be waiting for it).
    void stop();

private:
    // The probe of one address on a pool thread, then its result to the waiters.
    void run(uint32_t address);

    const uint16_t mPort;
    const std::chrono::milliseconds mTimeout; // for each connect and each read
    const Limits mLimits;
    int mStopEvent = -1; // eventfd, readable once stop() began

    std::mutex mStopLock; // held by stop() while it joins, so that a second stop() waits too
    std::mutex mLock;     // guards the members below
    bool mStopping = false;
    bool mSkipping = false; // requests are being skipped; logged once until the probes drain
    std::map<uint32_t, std::vector<ResultCallback>> mWaiters; // per address waiting or running
    WorkerPool mPool; // last: stopped before the members its jobs use go
};
