// The event loop beside many idle connections: the round-trip rate of one active echo
// connection alone, and again with thousands of idle connections registered in the same loop.
// A loop whose pass walks every registered socket slows down in proportion; this one must not.
//
//   event_loop_bench [--idle N] [--seconds S]      (defaults: 10000 idle, 5 s per phase)
//
// The server side runs in this process; the clients run in a child process, so each side stays
// within its own descriptor limit.
#include "BenchSupport.h"
#include "net/BufferedSocket.h"
#include "net/EventLoop.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct EchoConnection : BufferedSocket {
    using BufferedSocket::BufferedSocket;
    void onData() override {
        writeBuffered(mInput.bytes(), mInput.size());
        mInput.consume(mInput.size());
    }
};

struct EchoServer : AsyncTCPSocket {
    EventLoop& loop;
    std::vector<std::unique_ptr<EchoConnection>> connections;
    explicit EchoServer(EventLoop& l) : loop(l) {
        create();
        bind(0, 0x7F000001);
        loop.addSocket(this);
        listen(4096);
    }
    void onAcceptReady() override {
        sockaddr_in peer{};
        int h = acceptConnection(peer);
        int on = 1;
        ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connections.push_back(std::make_unique<EchoConnection>(h, peer));
        loop.addSocket(connections.back().get());
    }
};

// Ping-pong of 64-byte messages for the given time; returns round trips per second.
double measure(int fd, double seconds) {
    char msg[64];
    std::memset(msg, 'p', sizeof msg);
    long trips = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::send(fd, msg, sizeof msg, 0) != sizeof msg)
            return -1;
        size_t got = 0;
        while (got < sizeof msg) {
            ssize_t n = ::recv(fd, msg + got, sizeof msg - got, 0);
            if (n <= 0)
                return -1;
            got += static_cast<size_t>(n);
        }
        ++trips;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return trips / elapsed;
}

int runClients(uint16_t port, int idle, double seconds) {
    int active = connectLoopback(port);
    if (active < 0)
        return 1;
    measure(active, 0.5); // warm up
    double alone = measure(active, seconds);
    std::vector<int> idleFds;
    for (int i = 0; i < idle; ++i) {
        int fd = connectLoopback(port);
        if (fd < 0) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        idleFds.push_back(fd);
    }
    measure(active, 0.5);
    double crowded = measure(active, seconds);
    std::printf("idle connections      %d\n", idle);
    std::printf("round trips/s alone   %.0f\n", alone);
    std::printf("round trips/s crowded %.0f\n", crowded);
    std::printf("ratio                 %.3f %s\n", crowded / alone,
                crowded / alone >= 0.8 ? "(>= 0.8: pass)" : "(< 0.8: FAIL)");
    for (int fd : idleFds)
        ::close(fd);
    ::close(active);
    return crowded / alone >= 0.8 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    int idle = 10000;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--idle"))
            idle = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
    }
    unsigned long limit = raiseDescriptorLimit();
    if (limit < static_cast<unsigned long>(idle) + 64) {
        std::fprintf(stderr, "descriptor limit %lu is too low for %d idle connections\n", limit,
                     idle);
        return 1;
    }

    EventLoop loop;
    EchoServer server(loop);
    uint16_t port = server.localPort();
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        int rc = runClients(port, idle, seconds);
        std::fflush(stdout);
        _exit(rc);
    }

    std::atomic<bool> running{true};
    int status = 0;
    std::thread reaper([&] {
        ::waitpid(child, &status, 0);
        running = false;
        loop.wake();
    });
    while (running)
        loop.runOnce(1);
    reaper.join();
    std::printf("server connections    %zu\n", server.connections.size());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
