#include "net/FlushPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Batch {
    std::vector<std::atomic<int>> calls;
    std::vector<size_t> written; // plain writes, read by the caller after run()

    explicit Batch(size_t n) : calls(n), written(n, 0) {}

    static void work(void* context, size_t i) {
        auto* batch = static_cast<Batch*>(context);
        batch->calls[i].fetch_add(1, std::memory_order_relaxed);
        batch->written[i] = i + 1;
    }
};

} // namespace

// Each pool is used at once, before its helpers may even have started: a late helper must
// still take its part in the first batch, or run() never returns.
TEST(FlushPool, EveryItemRunsExactlyOnceAndIsSeenByTheCaller) {
    for (unsigned threads : {1u, 2u, 4u}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33},
                             size_t{1000}}) {
            FlushPool pool(threads);
            for (int round = 0; round < 50; ++round) {
                Batch batch(count);
                pool.run(count, &Batch::work, &batch);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(batch.calls[i].load(), 1) << threads << " threads, item " << i;
                    ASSERT_EQ(batch.written[i], i + 1);
                }
            }
        }
    }
}

TEST(FlushPool, LargeBatchesAreSharedWithTheHelpers) {
    FlushPool pool(4);
    std::mutex lock;
    std::set<std::thread::id> workers;
    struct Context {
        std::mutex* lock;
        std::set<std::thread::id>* workers;
    } context{&lock, &workers};
    pool.run(
        400,
        [](void* c, size_t) {
            auto* ctx = static_cast<Context*>(c);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::scoped_lock guard(*ctx->lock);
            ctx->workers->insert(std::this_thread::get_id());
        },
        &context);
    EXPECT_GT(workers.size(), 1u);
}
