#include "server/ServerMain.h"

#include "compat/Getopt.h"
#include "config/ServerConfig.h"
#include "files/Trash.h"
#include "protocol/HLServer.h"
#include "storage/Log.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

std::mutex gStopLock;
bool gStopRequested = false;

constexpr const char* kUsage = "usage: [-r pid path][-f conf file][-p port][-u uid][-g gid]\n";

// The port option: leading decimal digits, as the profile reads integers.
uint16_t portOption(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return static_cast<uint16_t>(value & 0xFFFF);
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
    bool configGiven = false;
    uint16_t portOverride = 0;
    std::optional<std::string> removeAtEnd;

    try {
        Getopt options(argc, argv, "f:p:r:");
        for (int letter; (letter = options.next()) != -1;) {
            switch (letter) {
            case 'f':
                config.profilePath = options.value();
                config.load();
                configGiven = true;
                break;
            case 'p':
                portOverride = portOption(options.value());
                break;
            case 'r':
                removeAtEnd = options.value();
                break;
            default:
                std::fputs(options.error().c_str(), stderr);
                std::fputs(kUsage, stdout);
                std::fflush(stdout);
                return 0;
            }
        }
        if (!configGiven)
            config.load();
    } catch (const std::exception& e) {
        logError("main", 168, "fatal exception %s", e.what());
        return -1;
    }
    if (portOverride != 0)
        config.port = portOverride;

    // Every pass fills and empties the output buffers of the connections it wrote to. With the
    // writes spread over flush threads the loop thread is what limits a fan-out, and giving the
    // top of the heap back after each pass only to grow it again on the next took a quarter of
    // its time: the allocator keeps freed memory while passes follow each other, and the server
    // hands it back once its loop goes quiet and in every housekeeping pass. Written from the
    // loop thread alone, a fan-out measured faster with the small threshold it always had.
    ::mallopt(M_TRIM_THRESHOLD, config.ioThreads > 1 ? 512 * 1024 * 1024 : 2 * 1024 * 1024);

    const std::string descriptors = raiseDescriptorLimit();
    {
        auto server = std::make_unique<HLServer>(config);
        logServer("info", descriptors); // the server has set the log folder
        {
            std::scoped_lock lock(gStopLock);
            if (gStopRequested)
                server->stop();
        }
        try {
            server->run();
        } catch (const std::exception& e) {
            logError("main", 245, "exception caught in main: %s", e.what());
        }
        // A stop from another thread holds the stop lock while it uses the server, so the
        // server (and the loop it wakes) goes away only under that lock.
        std::scoped_lock lock(gStopLock);
        server.reset();
    }
    if (removeAtEnd)
        moveToTrash(*removeAtEnd);
    return 0;
}
