#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The server log lines on their way to the log view. Writers push on any thread (the log
// sink runs with the log lock held, often under the server lock too), so a push only copies
// the line and never waits for the window; the window takes what has arrived in batches. When
// the window falls behind by more than the capacity, new lines are dropped and counted, and the
// count is handed over with the batch that empties the queue, where the gap is.
class LogLineQueue {
public:
    explicit LogLineQueue(size_t capacity) : mCapacity(capacity) {}
    LogLineQueue(const LogLineQueue&) = delete;
    LogLineQueue& operator=(const LogLineQueue&) = delete;

    void push(std::string_view line);

    struct Batch {
        std::vector<std::string> lines; // in the order they were pushed
        size_t dropped = 0;             // lines lost after the last of these
    };
    // Takes every line queued now, at most limit of them.
    Batch take(size_t limit);

private:
    const size_t mCapacity;
    std::mutex mLock;
    std::deque<std::string> mLines;
    size_t mDropped = 0;
};
