/*
 * Turns a few clock stamps and two byte counts into a speed, a chunk time and a stall verdict,
 * each worked out afresh when a reader asks. Relaxed atomics promise no order between fields, so
 * readers treat kUnset and a stamp that seems out of order as ordinary cases.
 */
#include "transfers/ProgressMeter.h"

#include <algorithm>

int64_t steadyMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

ProgressMeter::ProgressMeter(MeterClock clock, std::chrono::seconds stallTime)
    : mClock(std::move(clock)), mStallSeconds(stallTime.count()) {}

void ProgressMeter::start(uint64_t total) {
    mTotal.store(total, std::memory_order_relaxed);
    mStarted.store(mClock(), std::memory_order_relaxed);
}

void ProgressMeter::tick() {
    mLastTick.store(mClock(), std::memory_order_relaxed);
}

void ProgressMeter::add(uint64_t n) {
    // Only the worker writes, so load-then-store cannot lose an update.
    uint64_t done = mDone.load(std::memory_order_relaxed);
    // Compares n with the room left instead of testing done + n, which could wrap. With total 100
    // and done 90, n = 20 gives 100.
    uint64_t grown = n > total() - std::min(done, total()) ? total() : done + n;
    mDone.store(grown, std::memory_order_relaxed);
    mLastAdd.store(mClock(), std::memory_order_relaxed);
}

int64_t ProgressMeter::lastChunkMicros() const {
    int64_t tick = mLastTick.load(std::memory_order_relaxed);
    int64_t add = mLastAdd.load(std::memory_order_relaxed);
    // Between a tick and its add, mLastAdd still belongs to the previous chunk, so the difference
    // would be negative.
    if (tick == kUnset || add == kUnset || add < tick)
        return 0;
    return add - tick;
}

uint64_t ProgressMeter::speed() const {
    int64_t started = mStarted.load(std::memory_order_relaxed);
    int64_t end = mLastAdd.load(std::memory_order_relaxed);
    if (started == kUnset || end == kUnset)
        return 0;
    int64_t now = mClock();
    // 6,000,000 bytes in 60 s read as 100,000 per second; after 60 s of silence the divisor is 120
    // s and the result 50,000.
    if (now - end >= kSpeedDecayMicros)
        end = now;
    int64_t elapsedMs = std::max<int64_t>(end - started, 0) / 1000;
    uint64_t moved = done();
    // Multiplied before dividing: dividing first would show every transfer slower than
    // 1000 bytes per second as standing still.
    return elapsedMs == 0 ? moved : moved * 1000 / static_cast<uint64_t>(elapsedMs);
}

bool ProgressMeter::stalled() const {
    int64_t started = mStarted.load(std::memory_order_relaxed);
    if (started == kUnset)
        return false;
    int64_t lastAdd = mLastAdd.load(std::memory_order_relaxed);
    int64_t since = lastAdd == kUnset ? started : lastAdd;
    // The division drops the fraction, so 299.9 s count as 299 and do not reach a limit of 300.
    return (mClock() - since) / 1'000'000 >= mStallSeconds;
}
