/*
 * Limits how many TLS handshakes are under way and how long each may take. add() queues an id with
 * its deadline, and expire() works from the front of that queue. add() does not check the limit,
 * so admit() has to be asked first.
 */
#include "net/TlsHandshakeWatch.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<int64_t> gDeadlineMs{0};
}

std::chrono::milliseconds TlsHandshakeWatch::deadline() {
    int64_t ms = gDeadlineMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kDeadline;
}

void TlsHandshakeWatch::setDeadlineForTesting(std::chrono::milliseconds deadline) {
    gDeadlineMs = deadline.count();
}

bool TlsHandshakeWatch::admit(const Pending& pending) {
    if (mEntries.size() < kMaxInProgress)
        return true;
    // Handshakes end in any order, so the whole queue is swept, but only when it is full.
    std::erase_if(mEntries, [&](const Entry& e) { return !pending(e.id); });
    return mEntries.size() < kMaxInProgress;
}

void TlsHandshakeWatch::add(uint64_t id, Clock::time_point now) {
    mEntries.push_back({id, now + deadline()});
}

int64_t TlsHandshakeWatch::expire(Clock::time_point now, const Pending& pending,
                                  const std::function<void(uint64_t id)>& cut) {
    while (!mEntries.empty()) {
        // A copy, because the entry is popped before cut receives its id.
        Entry front = mEntries.front();
        if (!pending(front.id)) {
            mEntries.pop_front();
        } else if (front.deadline <= now) {
            mEntries.pop_front();
            cut(front.id);
        } else {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(front.deadline - now);
            // Rounded up so that a timer of this length does not fire before the deadline: 1.2 ms
            // left gives 2.
            return std::max<int64_t>(left.count(), 1);
        }
    }
    return -1;
}
