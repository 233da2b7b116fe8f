#include "ServerProcess.h"

#include "TestClient.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VARNEL_SERVER_PATH
#error "VARNEL_SERVER_PATH must name the varnel-server program"
#endif

std::string ServerProcess::programPath() {
    return VARNEL_SERVER_PATH;
}

void prepareWorkingFolder(const std::string& folder) {
    for (const char* sub : {"data", "files", "log"})
        std::filesystem::create_directories(folder + "/" + sub);
}

ServerProcess::ServerProcess(const std::string& folder, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment, int outputHandle,
                             const std::string& program, std::optional<rlimit> descriptors)
    : mOutPath(folder + "/stdout.txt"), mErrPath(folder + "/stderr.txt") {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    mPid = ::fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0) {
        if (::chdir(folder.c_str()) != 0)
            _exit(127);
        int out = ::open(mOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(mErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outputHandle >= 0 ? outputHandle : out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        // The signal mask is inherited: make sure the child sees the stop signals.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const auto& entry : environment)
            ::putenv(const_cast<char*>(entry.c_str()));
        if (descriptors && ::setrlimit(RLIMIT_NOFILE, &*descriptors) != 0)
            _exit(126);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
}

ServerProcess::~ServerProcess() {
    if (!mEnded && mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, &mStatus, 0);
    }
}

void ServerProcess::signal(int number) {
    if (!mEnded)
        ::kill(mPid, number);
}

int ServerProcess::wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!mEnded) {
        pid_t r = ::waitpid(mPid, &mStatus, WNOHANG);
        if (r == mPid) {
            mEnded = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, &mStatus, 0);
            mEnded = true;
            return -1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(mStatus))
        return static_cast<int8_t>(WEXITSTATUS(mStatus));
    return -1000;
}

bool ServerProcess::waitListening(uint16_t port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        TestClient probe;
        // From an address of its own, so the probe does not count against the tests' own.
        if (probe.connect(port, "127.0.0.254"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int64_t ServerProcess::cpuMilliseconds() const {
    // Fields 14 and 15 of /proc/<pid>/stat, after the name in parentheses (which may hold
    // blanks): user and system time in clock ticks.
    std::string stat = fileContents("/proc/" + std::to_string(mPid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    int64_t user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoll(field);
        if (i == 15)
            system = std::stoll(field);
    }
    return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::string ServerProcess::standardOutput() const {
    return fileContents(mOutPath);
}

std::string ServerProcess::standardError() const {
    return fileContents(mErrPath);
}
