/*
 * Passes log lines between threads through a bounded queue guarded by one mutex.
 */
#include "LogLineQueue.h"

#include <algorithm>

void LogLineQueue::push(std::string_view line) {
    std::scoped_lock lock(mLock);
    if (mLines.size() >= mCapacity) {
        ++mDropped;
        return;
    }
    mLines.emplace_back(line);
}

LogLineQueue::Batch LogLineQueue::take(size_t limit) {
    Batch batch;
    std::scoped_lock lock(mLock);
    size_t n = std::min(limit, mLines.size());
    batch.lines.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        batch.lines.push_back(std::move(mLines.front()));
        mLines.pop_front();
    }
    // With capacity 3, five pushes drop two; take(2) then reports 0 dropped, and the next take
    // returns one line and reports 2.
    if (mLines.empty()) {
        batch.dropped = mDropped;
        mDropped = 0;
    }
    return batch;
}
