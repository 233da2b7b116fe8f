#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <unordered_map>

// Counts the failed logins of each address, so that a client guessing passwords is banned
// instead of being answered as fast as it asks. Lives in memory only.
class LoginFailures {
public:
    // Failed logins from one address within one window that end in a ban.
    static constexpr uint32_t kFailuresBeforeBan = 10;
    // Addresses held from which those whose window has passed are dropped.
    static constexpr size_t kPruneThreshold = 1000;

    LoginFailures() = default;
    LoginFailures(const LoginFailures&) = delete;
    LoginFailures& operator=(const LoginFailures&) = delete;

    // Records a failed login from ipAddress at now. A window starts with the first failure and
    // lasts windowSeconds; true when this failure is the tenth of its window: the caller bans
    // the address, and the count starts afresh.
    bool recordFailure(uint32_t ipAddress, time_t now, uint32_t windowSeconds);

    // Addresses held (for tests).
    size_t size() const noexcept { return mEntries.size(); }

private:
    struct Entry {
        time_t windowStart = 0;
        uint32_t count = 0;
    };
    std::unordered_map<uint32_t, Entry> mEntries; // by address
};
