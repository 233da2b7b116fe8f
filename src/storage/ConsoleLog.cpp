#include "storage/ConsoleLog.h"

#include "storage/AtomicFile.h"
#include "storage/Log.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

struct ConsoleLogWriter::State {
    int handle;
    std::function<std::string(std::string_view)> format;
    size_t maxQueued;

    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::vector<std::string> queue; // lines in order, none of them written yet
    size_t queuedBytes = 0;
    uint64_t dropped = 0; // lines lost after the last one queued
    bool stopping = false;
    bool finished = false; // the thread has written everything and ends
};

namespace {

std::string droppedLine(uint64_t dropped) {
    return "info\t" + logStamp(std::time(nullptr)) + "\t" + std::to_string(dropped) +
           " server-log lines were not shown here: standard output was not being read\r\n";
}

} // namespace

ConsoleLogWriter::ConsoleLogWriter(int handle, std::function<std::string(std::string_view)> format,
                                   size_t maxQueuedBytes)
    : mState(std::make_shared<State>()) {
    mState->handle = handle;
    mState->format = std::move(format);
    mState->maxQueued = maxQueuedBytes;
    mThread = std::thread(run, mState);
}

ConsoleLogWriter::~ConsoleLogWriter() {
    stop();
}

void ConsoleLogWriter::push(std::string_view line) {
    {
        std::scoped_lock lock(mState->lock);
        // Once lines were dropped, nothing is queued until the writer has taken the queue, so
        // the count it reports stands exactly where the lines went missing.
        if (mState->stopping || mState->dropped > 0 ||
            mState->queuedBytes + line.size() > mState->maxQueued) {
            ++mState->dropped;
            return;
        }
        mState->queue.emplace_back(line);
        mState->queuedBytes += line.size();
    }
    mState->changed.notify_one();
}

void ConsoleLogWriter::stop(std::chrono::milliseconds drainTime) {
    if (!mThread.joinable())
        return;
    std::unique_lock lock(mState->lock);
    mState->stopping = true;
    mState->changed.notify_all();
    bool finished = mState->changed.wait_for(lock, drainTime, [this] { return mState->finished; });
    lock.unlock();
    if (finished)
        mThread.join();
    else
        mThread.detach(); // blocked on the descriptor; it holds its own share of the state
}

void ConsoleLogWriter::run(std::shared_ptr<State> state) {
    bool writable = true;
    while (true) {
        std::vector<std::string> lines;
        uint64_t dropped = 0;
        {
            std::unique_lock lock(state->lock);
            state->changed.wait(lock, [&] {
                return !state->queue.empty() || state->dropped > 0 || state->stopping;
            });
            if (state->queue.empty() && state->dropped == 0) {
                state->finished = true;
                state->changed.notify_all();
                return;
            }
            lines.swap(state->queue);
            state->queuedBytes = 0;
            dropped = std::exchange(state->dropped, 0);
        }
        // A descriptor that failed for good (closed pipe) only makes the lines go nowhere.
        for (const std::string& line : lines)
            writable = writable && writeAll(state->handle, state->format(line));
        if (dropped > 0)
            writable = writable && writeAll(state->handle, state->format(droppedLine(dropped)));
    }
}
