#include "net/FlushPool.h"

#include <algorithm>

namespace {

// Items a thread claims at once: enough to keep the shared counter cold, few enough that the
// threads finish together.
constexpr size_t kClaim = 8;
// Rounds a waiting thread checks again before it sleeps: a burst of passes hands its batches
// over without a system call, an idle server costs nothing.
constexpr int kSpins = 2000;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

std::atomic<size_t> FlushPool::sSpreadMinimum{kSpreadMinimum};

void FlushPool::setSpreadMinimumForTesting(size_t minimum) noexcept {
    sSpreadMinimum.store(minimum != 0 ? minimum : kSpreadMinimum, std::memory_order_relaxed);
}

FlushPool::FlushPool(unsigned threadCount) {
    unsigned helpers = threadCount > 1 ? threadCount - 1 : 0;
    mHelpers.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i)
        mHelpers.emplace_back([this] { helperMain(); });
}

FlushPool::~FlushPool() {
    mStopping.store(true, std::memory_order_relaxed);
    mGeneration.fetch_add(1, std::memory_order_release);
    mGeneration.notify_all();
    for (auto& helper : mHelpers)
        helper.join();
}

void FlushPool::claimAll() noexcept {
    while (true) {
        size_t first = mNext.fetch_add(kClaim, std::memory_order_relaxed);
        if (first >= mCount)
            return;
        size_t end = std::min(first + kClaim, mCount);
        for (size_t i = first; i < end; ++i)
            mWork(mContext, i);
    }
}

void FlushPool::run(size_t count, Work work, void* context) noexcept {
    if (mHelpers.empty() || count < sSpreadMinimum.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < count; ++i)
            work(context, i);
        return;
    }
    mCount = count;
    mWork = work;
    mContext = context;
    mNext.store(0, std::memory_order_relaxed);
    mBusy.store(static_cast<uint32_t>(mHelpers.size()), std::memory_order_relaxed);
    mGeneration.fetch_add(1, std::memory_order_release);
    mGeneration.notify_all();
    claimAll();
    for (int i = 0; i < kSpins && mBusy.load(std::memory_order_acquire) != 0; ++i)
        cpuRelax();
    for (uint32_t busy; (busy = mBusy.load(std::memory_order_acquire)) != 0;)
        mBusy.wait(busy, std::memory_order_acquire);
}

void FlushPool::helperMain() noexcept {
    // Generation 0 is the one before the first batch: a helper that starts late must still
    // take part in every batch published since the pool was made.
    uint32_t seen = 0;
    while (true) {
        for (int i = 0; i < kSpins && mGeneration.load(std::memory_order_relaxed) == seen; ++i)
            cpuRelax();
        mGeneration.wait(seen, std::memory_order_acquire);
        seen = mGeneration.load(std::memory_order_acquire);
        if (mStopping.load(std::memory_order_relaxed))
            return;
        claimAll();
        if (mBusy.fetch_sub(1, std::memory_order_acq_rel) == 1)
            mBusy.notify_one();
    }
}
