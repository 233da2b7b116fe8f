// Many Hotline connections that pass the handshake and then stay idle: the server's resident
// memory per connection and the time for all of them to connect.
//
//   idle_connections_bench [--server build/varnel-server] [--connections N]   (default 10000)
//
// It starts the server in a fresh temporary working folder on a free loopback port and reads
// the server's VmRSS before and after.
#include "BenchSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    int connections = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--server"))
            program = argv[i + 1];
        else if (!std::strcmp(argv[i], "--connections"))
            connections = std::atoi(argv[i + 1]);
    }
    raiseDescriptorLimit();
    // Ten connections per source address; the clients spread over 127.1.x.y.
    ServerUnderTest server(program, "max_client_per_addr=10\n");
    long before = residentKiB(server.pid());

    static const char hello[12] = {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(connections));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        int fd = connectLoopback(server.port(), 0x7F010000u + static_cast<uint32_t>(i / 10));
        if (fd < 0 || ::send(fd, hello, sizeof hello, 0) != sizeof hello) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    char reply[8];
    for (int fd : fds) {
        if (!readExactly(fd, reply, sizeof reply) || std::memcmp(reply, "TRTP\0\0\0\0", 8) != 0) {
            std::fprintf(stderr, "bad handshake reply\n");
            return 1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = residentKiB(server.pid());

    std::printf("connections            %d\n", connections);
    std::printf("connect + handshake    %.3f s (%.0f per second)\n", seconds,
                connections / seconds);
    std::printf("server RSS before      %ld KiB\n", before);
    std::printf("server RSS after       %ld KiB\n", after);
    std::printf("per connection         %.2f KiB\n",
                static_cast<double>(after - before) / connections);
    for (int fd : fds)
        ::close(fd);
    return 0;
}
