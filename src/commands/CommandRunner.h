// What the chat commands share across sessions: the one busy flag (while a command runs, no
// other command of any user is taken) and the thread that runs `/find`, whose answer comes back
// through the loop. It reaches the server only through its CommandHost.
#pragma once

#include "net/WorkerPool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

class CommandHost;
class CommandSession;
class FileSearch;

class CommandRunner {
public:
    // host must outlive the runner.
    explicit CommandRunner(CommandHost& host) : mHost(host) {}
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Set while a command is being answered; any thread may read it.
    std::atomic<bool>& busy() noexcept { return mBusy; }
    CommandHost& host() noexcept { return mHost; }

    // Searches the session's files root for searchText on the search thread; the answer goes
    // to the session from the loop thread, which clears busy whatever became of the search or
    // the session. Under the server lock, with busy set.
    void startSearch(CommandSession& session, std::string_view searchText);
    // The session with this serial has gone: its search stops (the answer would be dropped).
    // Under the server lock.
    void clientLeft(uint64_t serial);
    // Stops a running search and waits for the search thread. Without the server lock (the
    // search hands its answer over under it). Later searches are dropped.
    void stop();

private:
    CommandHost& mHost;
    std::atomic<bool> mBusy{false};
    std::shared_ptr<FileSearch> mSearch; // the running search; under the server lock
    uint64_t mSearchSerial = 0;          // whose it is
    WorkerPool mSearchThread{1};
};
