// The rest of a listener that cannot accept for want of descriptors or memory.
//
// Such a listener stays readable, so retrying at once would spin the loop on a readiness it
// cannot serve. It rests instead: its owner stops watching it, and takes it back once the rest
// is over; meanwhile the connections wait in the kernel's queue and the connections already
// open are served as usual.
#pragma once

#include "net/SocketError.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class AcceptPause {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kRest{1000};
    static constexpr std::chrono::minutes kReportPeriod{1};

    // Whether accept failed with an error that only a freed descriptor or memory mends.
    static bool isExhaustion(int error) noexcept {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    }

    // Starts a rest after accept failed with cause. Returns the text of a log line when one
    // is due: for the first rest, then once a period at most, so that an attack cannot fill
    // the log.
    std::optional<std::string> begin(Clock::time_point now, const socket_error& cause) {
        mResting = true;
        mUntil = now + kRest;
        ++mUnreported;
        if (mReported && now - mLastReport < kReportPeriod)
            return std::nullopt;
        mReported = true;
        mLastReport = now;
        std::string text = std::string("accept failed (") + cause.what() +
                           "); new connections wait a second (" + std::to_string(mUnreported) +
                           " times since the last report)";
        mUnreported = 0;
        return text;
    }
    // True once the rest begun has lasted kRest: the owner watches the listener again.
    bool end(Clock::time_point now) noexcept {
        if (!mResting || now < mUntil)
            return false;
        mResting = false;
        return true;
    }
    // Milliseconds until the rest is over (0 when it is), or -1 when there is none.
    int64_t msLeft(Clock::time_point now) const noexcept {
        if (!mResting)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mUntil - now).count();
        return left < 0 ? 0 : left;
    }

private:
    bool mResting = false;
    Clock::time_point mUntil{};
    bool mReported = false;
    Clock::time_point mLastReport{};
    uint64_t mUnreported = 0;
};
