// The progress of one transfer: how many bytes it moves, how many have gone, and when. The
// worker thread writes it without the server lock while the status texts and the stalled check
// read it under the lock, so every field is one atomic word, written and read whole. A reader
// may see one field of a chunk's update before another (done before lastAdd); each value it
// reads is still one the worker wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

// Microseconds on a clock that never runs backwards. Called from the worker thread and from
// holders of the server lock at once, so a replacement must be safe to call from any thread.
using MeterClock = std::function<int64_t()>;

// The steady clock in microseconds. A wall clock would make a transfer look stalled (or speed
// up) whenever the system time is set.
int64_t steadyMicroseconds();

class ProgressMeter {
public:
    static constexpr std::chrono::seconds kDefaultStallTime{300};
    // Past this long without a chunk, the speed counts up to now, so a stopped transfer's
    // speed decays instead of showing its last rate for ever.
    static constexpr int64_t kSpeedDecayMicros = 60'000'000;

    explicit ProgressMeter(MeterClock clock = steadyMicroseconds,
                           std::chrono::seconds stallTime = kDefaultStallTime);
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // Worker side. start once before the first chunk; tick before each chunk, add after it.
    void start(uint64_t total);
    void tick();
    void add(uint64_t n); // done grows by n, never past total

    // Reader side.
    uint64_t total() const { return mTotal.load(std::memory_order_relaxed); }
    uint64_t done() const { return mDone.load(std::memory_order_relaxed); }
    bool started() const { return mStarted.load(std::memory_order_relaxed) != kUnset; }
    // Microseconds from the last tick to the last add: how long the last chunk took.
    int64_t lastChunkMicros() const;

    // Bytes per second since start: done x 1000 / elapsed milliseconds (done itself when less
    // than a millisecond has passed); 0 before the first chunk.
    uint64_t speed() const;

    // No bytes for the stall time since the last chunk, or since start when none came yet.
    // Counted in whole seconds. Never true before start.
    bool stalled() const;

private:
    static constexpr int64_t kUnset = INT64_MIN;

    MeterClock mClock;
    int64_t mStallSeconds;
    std::atomic<uint64_t> mTotal{0};        // bytes
    std::atomic<uint64_t> mDone{0};         // bytes, <= mTotal
    std::atomic<int64_t> mStarted{kUnset};  // clock microseconds
    std::atomic<int64_t> mLastTick{kUnset}; // clock microseconds
    std::atomic<int64_t> mLastAdd{kUnset};  // clock microseconds

    static_assert(std::atomic<int64_t>::is_always_lock_free);
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
};
