// The descriptors the listeners leave to the rest of the server.
//
// A new descriptor always takes the lowest free number, so a connection accepted as number n
// means that every number below n is taken. A listener that is handed a number in the top
// reserve of the limit closes that connection at once: then a flood of connections never takes
// the descriptors the logs, the transfer files, the web pages and the lookups need, and accept
// does not fail for want of them (a failure the web thread's library answers by retrying
// without pause).
#pragma once

#include <algorithm>
#include <cstdint>
#include <sys/resource.h>

class DescriptorReserve {
public:
    static constexpr uint64_t kMost = 128;

    // The reserve for the descriptor limit that holds now: a quarter of it, at most kMost.
    static DescriptorReserve current() noexcept {
        DescriptorReserve reserve;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            reserve.mLimit = limit.rlim_cur;
            reserve.mFirst = reserve.mLimit - std::min<uint64_t>(reserve.mLimit / 4, kMost);
        }
        return reserve;
    }

    // Whether an accepted descriptor lies in the reserve: its connection must be closed.
    bool holds(int handle) const noexcept {
        return handle >= 0 && static_cast<uint64_t>(handle) >= mFirst;
    }
    // The soft limit read, or UINT64_MAX when there is none.
    uint64_t limit() const noexcept { return mLimit; }
    uint64_t size() const noexcept { return mLimit == UINT64_MAX ? 0 : mLimit - mFirst; }

private:
    uint64_t mLimit = UINT64_MAX;
    uint64_t mFirst = UINT64_MAX;
};
