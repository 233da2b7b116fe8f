#pragma once

#include "TempDir.h"
#include "TestAccounts.h"

#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// A real varnel-server process (or another program of the build) in a working folder, with
// its output captured.
class ServerProcess {
public:
    // The program the build made; the tests' CMake list passes its path.
    static std::string programPath();

    // Starts the program with arguments in folder (which should hold data/, files/, log/).
    // environment holds extra "NAME=value" entries. Standard output goes to a file, or to
    // outputHandle when one is given (standardOutput() is then empty). program names another
    // program of the build (the desktop program). descriptors, when given, is the program's
    // descriptor limit (soft and hard), set in the child before it starts.
    ServerProcess(const std::string& folder, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}, int outputHandle = -1,
                  const std::string& program = programPath(),
                  std::optional<rlimit> descriptors = std::nullopt);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Sends a signal (SIGTERM by default).
    void signal(int number = 15);
    // Waits for the process to end; its exit code, or -1000 on a time-out (then it is killed).
    int wait(int timeoutMs = 10000);
    // Waits until something accepts connections on the port.
    bool waitListening(uint16_t port, int timeoutMs = 10000);

    pid_t pid() const noexcept { return mPid; }
    // Processor time the program has used so far (user and system), in milliseconds.
    int64_t cpuMilliseconds() const;

    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t mPid = -1;
    std::string mOutPath;
    std::string mErrPath;
    int mStatus = 0;
    bool mEnded = false;
};

// Makes data/, files/ and log/ in folder.
void prepareWorkingFolder(const std::string& folder);
