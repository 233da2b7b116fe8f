#include "LogLineQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LogLineQueueTest, KeepsEachWritersOrderAcrossThreadsAndBatches) {
    LogLineQueue queue(100000);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&queue, t] {
            for (int n = 0; n < 2000; ++n)
                queue.push(std::to_string(t) + " " + std::to_string(n));
        });
    std::vector<int> next(4, 0);
    size_t taken = 0;
    auto check = [&](const LogLineQueue::Batch& batch) {
        EXPECT_EQ(batch.dropped, 0u);
        for (const std::string& line : batch.lines) {
            int t = line[0] - '0';
            EXPECT_EQ(std::stoi(line.substr(2)), next[t]) << line;
            next[t] = std::stoi(line.substr(2)) + 1;
        }
        taken += batch.lines.size();
    };
    while (taken < 8000) {
        LogLineQueue::Batch batch = queue.take(333); // the window takes while they write
        EXPECT_LE(batch.lines.size(), 333u);
        check(batch);
        if (batch.lines.empty())
            std::this_thread::yield();
    }
    for (auto& writer : writers)
        writer.join();
    check(queue.take(1000));
    EXPECT_EQ(next, std::vector<int>(4, 2000));
}

TEST(LogLineQueueTest, AFullQueueDropsNewLinesAndSaysHowManyWhereTheGapIs) {
    LogLineQueue queue(3);
    for (const char* line : {"a", "b", "c", "d", "e"})
        queue.push(line);
    LogLineQueue::Batch first = queue.take(2);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first.dropped, 0u); // the gap comes after "c"
    queue.push("f");
    LogLineQueue::Batch rest = queue.take(10);
    EXPECT_EQ(rest.lines, (std::vector<std::string>{"c", "f"}));
    EXPECT_EQ(rest.dropped, 2u);
    EXPECT_EQ(queue.take(10).dropped, 0u);
}

} // namespace
