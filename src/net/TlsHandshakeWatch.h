#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

// The TLS handshakes a listener has under way, in accept order: at most kMaxInProgress at once,
// each cut once its deadline has passed, so connections that never finish (or finish as slowly
// as they can) hold neither descriptors nor the library's state for long. Entries are
// connection ids; a handshake counts as under way while pending(id) says so.
//
// Threads: the owner's (the loop thread, under the server lock).
class TlsHandshakeWatch {
public:
    using Clock = std::chrono::steady_clock;
    using Pending = std::function<bool(uint64_t id)>;
    static constexpr std::chrono::milliseconds kDeadline{10000};
    static constexpr size_t kMaxInProgress = 256;

    // The deadline every handshake has (kDeadline unless a test shortened it).
    static std::chrono::milliseconds deadline();
    // Sets the deadline of handshakes accepted from now on; 0 restores kDeadline.
    static void setDeadlineForTesting(std::chrono::milliseconds deadline);

    // Whether one more handshake may start; forgets the ones that have ended first.
    bool admit(const Pending& pending);
    void add(uint64_t id, Clock::time_point now);
    // Calls cut(id) for every handshake under way past its deadline and forgets it. Returns
    // the milliseconds until the next deadline, or -1 when none waits.
    int64_t expire(Clock::time_point now, const Pending& pending,
                   const std::function<void(uint64_t id)>& cut);

private:
    struct Entry {
        uint64_t id;
        Clock::time_point deadline;
    };
    std::deque<Entry> mEntries; // deadlines in order, since they all have the same length
};
