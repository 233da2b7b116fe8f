// Many Hotline connections that pass the handshake and then stay idle: the server's resident
// memory per connection and the time for all of them to connect.
//
//   idle_connections_bench [--server build/varnel-server] [--connections N]   (default 10000)
//
// It starts the server in a fresh temporary working folder on a free loopback port, reads the
// server's VmRSS from /proc before and after, and stops the server with SIGTERM at the end.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int connectTo(uint16_t port, uint32_t source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readExactly(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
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

} // namespace

int main(int argc, char** argv) {
    std::string server = "build/varnel-server";
    int connections = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--server"))
            server = argv[i + 1];
        else if (!std::strcmp(argv[i], "--connections"))
            connections = std::atoi(argv[i + 1]);
    }
    char resolved[4096];
    if (!::realpath(server.c_str(), resolved)) {
        std::fprintf(stderr, "no server program at %s\n", server.c_str());
        return 1;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    char folder[] = "/tmp/varnel-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    std::string dir = folder;
    for (const char* sub : {"/data", "/files", "/log"})
        ::mkdir((dir + sub).c_str(), 0755);
    uint16_t port = freePort();
    {
        std::ofstream ini(dir + "/data/varnel.ini");
        // Ten connections per source address; the clients spread over 127.0.x.y.
        ini << "[ServerConfig]\nport=" << port << "\nmax_client_per_addr=10\n";
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            _exit(127);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(resolved, resolved, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait for the listener.
    for (int i = 0; i < 500; ++i) {
        int probe = connectTo(port, 0x7F0000FE);
        if (probe >= 0) {
            ::close(probe);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = residentKiB(pid);

    static const char hello[12] = {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(connections));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        uint32_t source = 0x7F010000u + static_cast<uint32_t>(i / 10); // 127.1.x.y
        int fd = connectTo(port, source);
        if (fd < 0 || ::send(fd, hello, sizeof hello, 0) != sizeof hello) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            ::kill(pid, SIGKILL);
            return 1;
        }
        fds.push_back(fd);
    }
    char reply[8];
    for (int fd : fds) {
        if (!readExactly(fd, reply, sizeof reply) || std::memcmp(reply, "TRTP\0\0\0\0", 8) != 0) {
            std::fprintf(stderr, "bad handshake reply\n");
            ::kill(pid, SIGKILL);
            return 1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = residentKiB(pid);

    std::printf("connections            %d\n", connections);
    std::printf("connect + handshake    %.3f s (%.0f per second)\n", seconds,
                connections / seconds);
    std::printf("server RSS before      %ld KiB\n", before);
    std::printf("server RSS after       %ld KiB\n", after);
    std::printf("per connection         %.2f KiB\n",
                static_cast<double>(after - before) / connections);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : fds)
        ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
