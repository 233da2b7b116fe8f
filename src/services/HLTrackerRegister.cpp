/*
 * Announces the server to its trackers by UDP, one cycle per period, on a thread that runs until
 * stop. A cycle asks for the address of each configured tracker, and hostResolved queues the
 * answers in mAnswers and wakes run, which sends a datagram for each answer as it comes, without
 * waiting for the others. mLock guards mAnswers and mStopping.
 */
#include "services/HLTrackerRegister.h"

#include "storage/Log.h"
#include "net/AsyncDNS.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

HLTrackerRegister::HLTrackerRegister(TrackerSource& source, std::recursive_mutex& serverLock,
                                     std::chrono::milliseconds period, uint16_t trackerPort)
    : mSource(source), mServerLock(serverLock), mPeriod(period), mTrackerPort(trackerPort) {}

HLTrackerRegister::~HLTrackerRegister() {
    stop();
    // The base destructor cancels too, but only after mLock and mAnswers are gone.
    cancelLookups(this);
}

void HLTrackerRegister::stop() {
    {
        // Set under mLock so the change cannot fall between run's check of the flag and its sleep;
        // a wake lost there would hold up join until the cycle ends. The lock is released before
        // join because run needs it to see the flag.
        std::lock_guard lock(mLock);
        mStopping = true;
    }
    mWake.notify_all();
    join();
}

void HLTrackerRegister::hostResolved(const std::string& hostName, std::optional<uint32_t> address) {
    if (!address) {
        return; // no retry before the next cycle
    }
    {
        std::lock_guard lock(mLock);
        mAnswers.emplace_back(hostName, *address);
    }
    mWake.notify_all();
}

void HLTrackerRegister::run() {
    {
        std::lock_guard lock(mLock);
        if (mStopping) {
            return;
        }
    }
    mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (mSocket < 0) {
        logError("HLServer", __LINE__, "unable to create tracker socket: %s",
                 errorText(errno).c_str());
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (::bind(mSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        logError("HLServer", __LINE__, "unable to bind tracker socket: %s",
                 errorText(errno).c_str());
        ::close(mSocket);
        mSocket = -1;
        return;
    }

    for (;;) {
        // The deadline is fixed before the lookups, so their time does not lengthen the cycle:
        // with a period of 300 s and 2 s spent here, the wait lasts 298 s.
        const auto nextCycle = std::chrono::steady_clock::now() + mPeriod;
        // Whatever the last cycle still waits for is asked again now.
        cancelLookups(this);
        {
            std::lock_guard lock(mLock);
            // Cleared after the cancel, so a leftover answer does not bring a tracker a second
            // datagram in this cycle.
            mAnswers.clear();
        }
        // mLock must not be held here, since hostResolved may run inside this call and takes it.
        requestLookups(mSource.trackerValues());

        bool cycleOver = false;
        while (!cycleOver) {
            std::vector<std::pair<std::string, uint32_t>> answers;
            {
                std::unique_lock lock(mLock);
                // False comes back only when the deadline has passed with nothing queued; answers
                // present at that moment are still sent before the cycle ends.
                cycleOver = !mWake.wait_until(lock, nextCycle,
                                              [this] { return mStopping || !mAnswers.empty(); });
                if (mStopping) {
                    // Leaves the inner loop only; the check after it ends the outer one.
                    break;
                }
                answers.swap(mAnswers);
            }
            if (!answers.empty()) {
                sendAnswers(answers);
            }
        }
        std::lock_guard lock(mLock);
        if (mStopping) {
            break;
        }
    }
    cancelLookups(this);
    ::close(mSocket);
    mSocket = -1;
}

void HLTrackerRegister::requestLookups(const TrackerValues& values) {
    if (values.trackers.empty()) {
        return;
    }
    startLookupService(mServerLock);
    for (const TrackerEntry& entry : values.trackers) {
        // A numeric address is answered inside the call, onto mAnswers.
        lookupHost(entry.address, this);
    }
}

void HLTrackerRegister::sendAnswers(const std::vector<std::pair<std::string, uint32_t>>& answers) {
    // Read again at sending, so the user count is current.
    const TrackerValues values = mSource.trackerValues();
    for (const auto& [name, address] : answers) {
        const TrackerEntry* match = nullptr;
        for (const TrackerEntry& entry : values.trackers) {
            if (entry.address == name) {
                match = &entry;
                break;
            }
        }
        if (match == nullptr) {
            continue; // the entry was removed meanwhile
        }
        const std::string datagram = trackerDatagram(values.port, values.userCount, values.name,
                                                     values.description, match->pass);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Stored unconverted, so hostResolved must be given addresses in network byte order.
        to.sin_addr.s_addr = address;
        to.sin_port = htons(mTrackerPort);
        // A lost datagram is replaced by the next cycle's: the result is not examined.
        (void)::sendto(mSocket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}
