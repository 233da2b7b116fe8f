// Many logged-in, listed, idle clients on a real server: the time for all of them to log in
// (each arrival is announced to everybody already there), the server's resident memory per
// client once everything is quiet, and the time to answer one user-list request (300) with all
// of them listed.
//
//   logged_in_clients_bench [--server build/varnel-server] [--clients N]   (default 10000)
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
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
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Cuts one connection's inbound stream into transactions and remembers replies by task number.
struct Connection {
    int fd = -1;
    std::string pending;
    bool handshaken = false;
    uint32_t waitingForTask = 0; // a reply with this task number ends the wait
    bool replied = false;
    uint64_t bytes = 0;

    void consume() {
        bench::cutTransactions(pending, handshaken, [&](const bench::Transaction& t) {
            if (be32(t.header) == 0x00010000 && t.task() == waitingForTask)
                replied = true;
        });
    }
};

// Reads whatever has arrived on every ready connection until pred holds or the time is up.
template <class Pred>
bool drain(int poller, std::vector<Connection>& conns, Pred pred, double seconds) {
    std::vector<epoll_event> events(1024);
    char buffer[65536];
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Connection& c = conns[events[i].data.u32];
            while (true) {
                ssize_t r = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (r <= 0)
                    break;
                c.bytes += static_cast<uint64_t>(r);
                c.pending.append(buffer, static_cast<size_t>(r));
            }
            c.consume();
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    int clients = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--server"))
            program = argv[i + 1];
        else if (!std::strcmp(argv[i], "--clients"))
            clients = std::atoi(argv[i + 1]);
    }
    raiseDescriptorLimit();
    // Ten clients per source address; they spread over 127.1.x.y.
    ServerUnderTest server(program, "max_client_per_addr=10\n");
    pid_t pid = server.pid();
    uint16_t port = server.port();
    long before = residentKiB(pid);

    int poller = ::epoll_create1(0);
    std::vector<Connection> conns(static_cast<size_t>(clients));
    auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        Connection& c = conns[static_cast<size_t>(i)];
        c.fd = connectLoopback(port, 0x7F010000u + static_cast<uint32_t>(i / 10));
        if (c.fd < 0) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &ev);
        std::string nick = std::to_string(i).insert(0, "user");
        std::string login = bench::loginRequest(nick);
        c.waitingForTask = 1;
        if (::send(c.fd, login.data(), login.size(), 0) != static_cast<ssize_t>(login.size())) {
            std::fprintf(stderr, "send failed\n");
            return 1;
        }
        // Keep reading meanwhile: every arrival is announced to everybody already listed.
        if (i % 64 == 63)
            drain(
                poller, conns, [] { return true; }, 0);
    }
    size_t done = 0;
    bool allIn = drain(
        poller, conns,
        [&] {
            while (done < conns.size() && conns[done].replied)
                ++done;
            return done == conns.size();
        },
        600);
    double loginSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!allIn) {
        std::fprintf(stderr, "only %zu clients logged in\n", done);
        return 1;
    }
    // Let the last announcements arrive and the server's housekeeping (every 20 s) run on a
    // quiet server, then measure at rest.
    drain(
        poller, conns, [] { return false; }, 45);
    long after = residentKiB(pid);

    // One user list, several times: the median round trip.
    std::vector<double> listMs;
    Connection& asker = conns[0];
    for (uint32_t k = 0; k < 7; ++k) {
        asker.waitingForTask = 1000 + k;
        asker.replied = false;
        std::string request = hotlineTransaction(300, asker.waitingForTask, {});
        auto t0 = Clock::now();
        ::send(asker.fd, request.data(), request.size(), 0);
        drain(
            poller, conns, [&] { return asker.replied; }, 10);
        listMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(
            std::chrono::milliseconds(2100)); // stay clear of the flood rule
    }
    std::sort(listMs.begin(), listMs.end());

    uint64_t received = 0;
    for (const auto& c : conns)
        received += c.bytes;
    std::printf("clients                       %d\n", clients);
    std::printf("all logged in and listed      %.2f s\n", loginSeconds);
    std::printf("bytes received by clients     %.1f MB\n", received / 1e6);
    std::printf("server RSS before / after     %ld / %ld KiB\n", before, after);
    std::printf("per listed client             %.2f KiB\n",
                static_cast<double>(after - before) / clients);
    std::printf("user list (300), %d users     median %.2f ms, max %.2f ms\n", clients,
                listMs[listMs.size() / 2], listMs.back());

    for (auto& c : conns)
        ::close(c.fd);
    return 0;
}
