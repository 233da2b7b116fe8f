#pragma once

#include "config/ServerConfig.h"
#include "net/AsyncDNSCallback.h"
#include "net/BThread.h"
#include "services/TrackerDatagram.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a registration needs to know of the server, copied in one go.
struct TrackerValues {
    std::string name;        // ServerConfig::name
    std::string description; // ServerConfig::description
    uint16_t port = 0;       // the protocol listener's TCP port
    uint64_t userCount = 0;  // connected client sessions, logged in or not
    std::vector<TrackerEntry> trackers;
};

// Supplier of the values. trackerValues() is called on the registration thread with none of the
// register's locks held, once per cycle and once per batch of answers; the server takes its lock
// inside, copies, and returns. It must not call back into the register.
class TrackerSource {
public:
    TrackerSource() = default;
    TrackerSource(const TrackerSource&) = delete;
    TrackerSource& operator=(const TrackerSource&) = delete;
    virtual ~TrackerSource() = default;

    virtual TrackerValues trackerValues() = 0;
};

// Announces the server to every configured tracker: one UDP datagram per tracker at start and
// then once per period. Each cycle looks every tracker's address up again through the lookup
// service (a numeric address is answered at once) and sends each answer's datagram from this
// thread, built from the values current when the answer is handled, with the pass of the first
// entry whose address text is the looked-up name. An entry removed meanwhile gets nothing, a
// name that does not resolve gets nothing until the next cycle, and nothing is ever received.
//
// No lock of the server is held while this thread waits or sends; sends never block.
class HLTrackerRegister : public BThread, public AsyncDNSCallback {
public:
    static constexpr std::chrono::milliseconds kPeriod = std::chrono::minutes(5);

    // source and serverLock must outlive the object. serverLock is the lock the lookup service
    // delivers its answers under (startLookupService). trackerPort and period are there for
    // tests; the server uses the defaults.
    HLTrackerRegister(TrackerSource& source, std::recursive_mutex& serverLock,
                      std::chrono::milliseconds period = kPeriod,
                      uint16_t trackerPort = kTrackerPort);

    // Stops the thread and removes this object's waiting lookups.
    ~HLTrackerRegister() override;

    // start() (from BThread) begins the first cycle at once. The object runs once: after stop()
    // a new start() ends at once.

    // Ends the thread within a second, also in the middle of a wait, and joins it. Must be called
    // without the server lock (the thread may be waiting for it to read values or to cancel its
    // lookups), and before the lookup service is stopped. Idempotent; harmless before start().
    void stop();

    // The registration loop: create and bind the socket (a failure is logged and ends the
    // thread), then cycles until stop().
    void run() override;

    // The lookup service's answer; queues it for the registration thread.
    void hostResolved(const std::string& hostName, std::optional<uint32_t> address) override;

private:
    void requestLookups(const TrackerValues& values);
    void sendAnswers(const std::vector<std::pair<std::string, uint32_t>>& answers);

    TrackerSource& mSource;
    std::recursive_mutex& mServerLock;
    const std::chrono::milliseconds mPeriod; // from the start of one cycle to the next
    const uint16_t mTrackerPort;
    int mSocket = -1; // UDP, used by the registration thread only

    std::mutex mLock; // guards the two members below; taken after the server lock, never before
    std::condition_variable mWake;
    bool mStopping = false;
    std::vector<std::pair<std::string, uint32_t>> mAnswers; // name, address (network order)
};
