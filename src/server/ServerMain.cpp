#include "server/ServerMain.h"

#include "config/ServerConfig.h"
#include "storage/Trash.h"
#include "server/HLServer.h"
#include "server/ServerOptions.h"
#include "storage/Log.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

std::mutex gStopLock;
bool gStopRequested = false;

// Makes the folders of the working directory that the settings name and that are missing, so
// that a first start in an empty directory (a service's state directory) has its data/,
// files/ and log/. The accounts folder is the account store's to make.
void makeWorkingFolders(const ServerConfig& config) {
    for (const std::filesystem::path& folder :
         {std::filesystem::path(config.profilePath).parent_path(),
          std::filesystem::path(config.filesPath), std::filesystem::path(config.logPath)}) {
        std::error_code error;
        if (folder.empty() || std::filesystem::is_directory(folder, error))
            continue;
        if (!std::filesystem::create_directories(folder, error) && error)
            logError("main", __LINE__, "unable to make the folder %s: %s", folder.c_str(),
                     error.message().c_str());
    }
}

void reportSettingsProblems(const std::vector<std::string>& problems) {
    for (const std::string& problem : problems)
        logError("main", __LINE__, "%s", problem.c_str());
}

// Every connection, transfer file and log holds a descriptor, and the soft limit a process
// starts with (often 1024) is far below what the system allows it: take the hard limit.
// Returns the line for the server log.
std::string raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "descriptor limit unknown: " + errorText(errno);
    auto text = [](rlim_t n) {
        return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n);
    };
    const rlim_t before = limit.rlim_cur;
    if (before == limit.rlim_max)
        return "descriptor limit " + text(before);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "descriptor limit " + text(before) + " (could not raise it to " +
               text(limit.rlim_max) + ": " + errorText(errno) + ")";
    return "descriptor limit " + text(limit.rlim_cur) + " (raised from " + text(before) + ")";
}

// Forgets the stop requests when serverMain returns, however it returns: they were meant for
// the server of this call.
struct StopRequestsEnd {
    ~StopRequestsEnd() {
        std::scoped_lock lock(gStopLock);
        gStopRequested = false;
    }
};

} // namespace

void requestServerStop() {
    std::scoped_lock lock(gStopLock);
    gStopRequested = true;
    if (HLServer* server = HLServer::instance())
        server->stop();
}

bool withServer(const std::function<void(HLServer& server)>& fn) {
    std::scoped_lock lifetime(gStopLock);
    HLServer* server = HLServer::instance();
    if (!server)
        return false;
    std::scoped_lock lock(server->serverLock());
    fn(*server);
    return true;
}

int serverMain(int argc, char** argv) {
    StopRequestsEnd stopRequestsEnd;
    ServerConfig config;

    ServerOptions options = parseServerOptions(argc, argv);
    switch (options.action) {
    case ServerOptions::Action::Help:
        std::fputs(ServerOptions::helpText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    case ServerOptions::Action::Version:
        std::fputs(ServerOptions::versionText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    case ServerOptions::Action::Refused:
        std::fputs(options.error.c_str(), stderr);
        std::fputs(ServerOptions::usageText(), stderr);
        return 2;
    case ServerOptions::Action::Run:
        break;
    }
    std::vector<std::string> settingsProblems;
    try {
        if (options.profile)
            config.profilePath = *options.profile;
        settingsProblems = config.load();
    } catch (const std::exception& e) {
        logError("main", 168, "fatal exception %s", e.what());
        return -1;
    }
    if (options.port != 0)
        config.port = options.port;
    makeWorkingFolders(config);

    // Every pass fills and empties the output buffers of the connections it wrote to. With the
    // writes spread over flush threads the loop thread is what limits a fan-out, and giving the
    // top of the heap back after each pass only to grow it again on the next took a quarter of
    // its time: the allocator keeps freed memory while passes follow each other, and the server
    // hands it back once its loop goes quiet and in every housekeeping pass. Written from the
    // loop thread alone, a fan-out measured faster with the small threshold it always had.
    ::mallopt(M_TRIM_THRESHOLD, config.ioThreads > 1 ? 512 * 1024 * 1024 : 2 * 1024 * 1024);

    const std::string descriptors = raiseDescriptorLimit();
    int result = 0;
    {
        auto server = std::make_unique<HLServer>(config);
        logServer("info", descriptors); // the server has set the log folder
        // Now the log folder is known, so the problems reach the log files too.
        reportSettingsProblems(settingsProblems);
        {
            std::scoped_lock lock(gStopLock);
            if (gStopRequested)
                server->stop();
        }
        try {
            server->run();
        } catch (const std::exception& e) {
            logError("main", 245, "exception caught in main: %s", e.what());
            // A service manager restarts a server that failed (a port still taken), not one
            // that was stopped.
            result = 1;
        }
        // A stop from another thread holds the stop lock while it uses the server, so the
        // server (and the loop it wakes) goes away only under that lock.
        std::scoped_lock lock(gStopLock);
        server.reset();
    }
    if (options.removeAtEnd)
        moveToTrash(*options.removeAtEnd);
    return result;
}

bool rereadServerSettings() {
    std::string profilePath;
    std::vector<std::string> problems;
    // Read under the server lock, as the web page and the window save under it: no save falls
    // between this read and its use.
    bool running = withServer([&](HLServer& server) {
        ServerConfig& live = server.config();
        ServerConfig fresh = live;
        problems = fresh.load();
        // Taken at start only: the port the listeners have (and the trackers are told) and the
        // number of writer threads.
        fresh.port = live.port;
        fresh.ioThreads = live.ioThreads;
        live = std::move(fresh);
        server.configurationChanged();
        server.banList().load();
        profilePath = live.profilePath;
    });
    if (!running)
        return false;
    logServer("info", "settings reread from " + profilePath);
    reportSettingsProblems(problems);
    return true;
}
