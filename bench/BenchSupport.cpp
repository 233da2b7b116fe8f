#include "BenchSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

namespace {
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
} // namespace

std::string hotlineTransaction(uint16_t id, uint32_t task,
                               const std::vector<std::pair<uint16_t, std::string>>& fields) {
    std::string data;
    put16(data, static_cast<uint16_t>(fields.size()));
    for (const auto& [fid, bytes] : fields) {
        put16(data, fid);
        put16(data, static_cast<uint16_t>(bytes.size()));
        data += bytes;
    }
    std::string t;
    put32(t, id);
    put32(t, task);
    put32(t, 0);
    put32(t, static_cast<uint32_t>(data.size()));
    put32(t, static_cast<uint32_t>(data.size()));
    return t + data;
}

unsigned long raiseDescriptorLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<unsigned long>(lim.rlim_cur);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

int connectLoopback(uint16_t port, uint32_t sourceAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (sourceAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(sourceAddress);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

ServerUnderTest::ServerUnderTest(const std::string& program, const std::string& profileLines) {
    char resolved[PATH_MAX];
    if (!::realpath(program.c_str(), resolved)) {
        std::fprintf(stderr, "no server program at %s\n", program.c_str());
        std::exit(1);
    }
    char folder[] = "/tmp/varnel-bench-XXXXXX";
    if (!::mkdtemp(folder))
        std::exit(1);
    mFolder = folder;
    for (const char* sub : {"/data", "/files", "/log"})
        ::mkdir((mFolder + sub).c_str(), 0755);
    // A port found free can be taken by someone else before the server binds it: try again on
    // another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        mPort = freePort();
        {
            std::ofstream ini(mFolder + "/data/varnel.ini");
            ini << "[ServerConfig]\nport=" << mPort << "\n" << profileLines;
        }
        mPid = ::fork();
        if (mPid == 0) {
            if (::chdir(mFolder.c_str()) != 0)
                _exit(127);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(resolved, resolved, static_cast<char*>(nullptr));
            _exit(127);
        }
        // The probe comes from an address of its own, apart from the benchmark's clients.
        for (int i = 0; i < 500; ++i) {
            int probe = connectLoopback(mPort, 0x7F0000FE);
            if (probe >= 0) {
                ::close(probe);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return;
            }
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid)
                break; // it ended (a port in use): next port
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    std::fprintf(stderr, "the server did not start\n");
    std::exit(1);
}

ServerUnderTest::~ServerUnderTest() {
    ::kill(mPid, SIGTERM);
    int status = 0;
    ::waitpid(mPid, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
}
