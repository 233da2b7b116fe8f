#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// Feeds server-log lines to a descriptor (standard output) from a thread of its own. Threads
// log while they hold the server lock, and a paused terminal or a pipe that nobody reads would
// stop every one of them: push() never waits on the descriptor. The hand-over is bounded; lines
// that find it full are dropped and counted, and once output moves again a line says how many.
class ConsoleLogWriter {
public:
    // Bytes of lines waiting for the descriptor before further lines are dropped.
    static constexpr size_t kDefaultMaxQueued = 1024 * 1024;

    // Starts the writer thread. Each line is passed through format (for example a charset
    // conversion) on that thread just before it is written; the descriptor is not owned.
    ConsoleLogWriter(int handle, std::function<std::string(std::string_view)> format,
                     size_t maxQueuedBytes = kDefaultMaxQueued);
    // stop() with the default drain time.
    ~ConsoleLogWriter();
    ConsoleLogWriter(const ConsoleLogWriter&) = delete;
    ConsoleLogWriter& operator=(const ConsoleLogWriter&) = delete;

    // Queues one server-log line (kind TAB stamp TAB text CR LF), or counts it as dropped when
    // the queue is full. Never blocks on the descriptor; safe from any thread.
    void push(std::string_view line);

    // Lets the thread write what is queued, waiting at most drainTime, and ends it. A thread
    // still blocked on the descriptor after that is left to end with the process, so a stop
    // never hangs on a terminal nobody looks at. Lines pushed afterwards are dropped.
    void stop(std::chrono::milliseconds drainTime = std::chrono::seconds(2));

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> mState; // shared with the thread, which may outlive this object
    std::thread mThread;
};
