#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

// The threads that help the loop thread write what a pass queued. run() hands out the items of
// one batch to the helpers and to the calling thread and returns once every item is done, so
// the caller goes on exactly as if it had done them all itself. Between batches the helpers
// sleep; they never take a lock and never run anything but the batch's work.
class FlushPool {
public:
    // The work for one item; it must not throw.
    using Work = void (*)(void* context, size_t index);

    // threadCount threads in all, the caller of run() among them: threadCount - 1 helpers.
    explicit FlushPool(unsigned threadCount);
    // Ends and joins the helpers. Not while run() is running.
    ~FlushPool();
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;

    // Calls work(context, i) for every i below count, each exactly once, spread over the
    // threads; returns when all calls have returned. Everything the calls wrote is visible to
    // the caller afterwards. A batch too small to be worth waking the helpers for runs on the
    // caller alone. Call from one thread at a time.
    void run(size_t count, Work work, void* context) noexcept;

    // Batches below this size run on the caller alone.
    static constexpr size_t kSpreadMinimum = 32;
    // Lets tests send even the smallest batch through the helpers (0 restores the default).
    static void setSpreadMinimumForTesting(size_t minimum) noexcept;

private:
    void helperMain() noexcept;
    void claimAll() noexcept;

    // One batch, written by run() before it publishes a new generation and left alone until
    // every helper has reported back.
    size_t mCount = 0;
    Work mWork = nullptr;
    void* mContext = nullptr;

    std::atomic<size_t> mNext{0};          // the next unclaimed item of the batch
    std::atomic<uint32_t> mGeneration{0};  // counts batches; a change wakes the helpers
    std::atomic<uint32_t> mBusy{0};        // helpers not yet done with the current batch
    std::atomic<bool> mStopping{false};
    std::vector<std::thread> mHelpers;

    static std::atomic<size_t> sSpreadMinimum;
};
