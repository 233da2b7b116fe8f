// Public chat fan-out of a real server: N listeners and a few senders are logged in; the senders
// send 100-byte chat lines keeping a fixed number in flight (a line is done when every listener
// has it), and the receivers count every 106 delivered to every listener: deliveries per second,
// and the latency from send to delivery. Every listener must receive every line, in order.
//
//   chat_fanout_bench [--server build/varnel-server] [--listeners N] [--senders S]
//                     [--in-flight K] [--seconds T] [--threads R]
//   defaults: 1000 listeners, 4 senders, 16 in flight, 10 s, 4 receiver threads
//
// The senders use an account of their own that cannot be disconnected (exempt from the flood
// rule); the listeners an account that only reads the chat. Clients spread over 127.1.x.y.
#include "BenchSupport.h"
#include "accounts/Account.h"
#include "accounts/UserData.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRing = 1 << 16;    // line slots; far more than in flight
constexpr int64_t kBucketNs = 10000; // latency histogram resolution: 10 us
constexpr size_t kBuckets = 200000;  // up to 2 s

struct Shared {
    size_t listeners = 0;
    unsigned senders = 0;
    std::atomic<uint32_t> delivered[kRing];
    std::atomic<int64_t> sentAt[kRing];
    std::atomic<uint64_t> linesDone{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> errors{0};
};

struct Listener {
    int fd = -1;
    std::string pending;
    bool handshaken = false;
    bool loggedIn = false;
    std::vector<int64_t> lastSeq; // per sender
    uint64_t lines = 0;
};

// One receiver thread: its share of the listeners on its own epoll.
struct Receiver {
    Shared* shared = nullptr;
    std::vector<Listener*> mine;
    int poller = -1;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(kBuckets, 0);
    uint64_t measuredDeliveries = 0;

    void handle(Listener& l, const Transaction& t) {
        if (be32(t.header) == 0x00010000 && t.task() == 1) {
            l.loggedIn = true;
            return;
        }
        if (t.type() != 106)
            return;
        // FieldData (101): "\r     sender:  seq=<n> ..."
        const char* at = nullptr;
        bool text = false;
        t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
            if (id == 101 && !text) {
                text = true;
                at = static_cast<const char*>(memmem(p, length, "seq=", 4));
            }
        });
        if (!at)
            return;
        int64_t seq = std::strtoll(at + 4, nullptr, 10);
        unsigned sender = static_cast<unsigned>(seq % shared->senders);
        if (l.lastSeq[sender] >= 0 && seq != l.lastSeq[sender] + shared->senders)
            shared->errors++;
        l.lastSeq[sender] = seq;
        ++l.lines;
        size_t slot = static_cast<size_t>(seq) % kRing;
        int64_t sent = shared->sentAt[slot].load(std::memory_order_acquire);
        if (shared->measuring.load(std::memory_order_relaxed)) {
            ++measuredDeliveries;
            size_t bucket = static_cast<size_t>((nowNs() - sent) / kBucketNs);
            ++histogram[std::min(bucket, kBuckets - 1)];
        }
        if (shared->delivered[slot].fetch_add(1, std::memory_order_acq_rel) + 1 ==
            shared->listeners) {
            shared->linesDone.fetch_add(1, std::memory_order_release);
            shared->linesDone.notify_all();
        }
    }

    void run() {
        std::vector<epoll_event> events(512);
        char buffer[65536];
        while (!shared->stop.load(std::memory_order_relaxed)) {
            int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                Listener& l = *static_cast<Listener*>(events[i].data.ptr);
                while (true) {
                    ssize_t r = ::recv(l.fd, buffer, sizeof buffer, 0);
                    if (r <= 0)
                        break;
                    l.pending.append(buffer, static_cast<size_t>(r));
                }
                cutTransactions(l.pending, l.handshaken,
                                [&](const Transaction& t) { handle(l, t); });
            }
        }
    }
};

void writeAccount(const std::string& users, const std::string& login,
                  std::initializer_list<unsigned> bits) {
    Account account;
    account.login = login;
    account.name = login;
    for (unsigned b : bits)
        account.access.set(b);
    std::filesystem::create_directories(users + "/" + login);
    std::ofstream(users + "/" + login + "/UserData", std::ios::binary) << encodeUserData(account);
}

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    size_t listeners = 1000;
    unsigned senders = 4, inFlight = 16, threads = 4;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server")
            program = argv[i + 1];
        else if (a == "--listeners")
            listeners = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--senders")
            senders = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--in-flight")
            inFlight = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--threads")
            threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    raiseDescriptorLimit();

    // The accounts exist before the first start, so no default accounts are made.
    char folder[] = "/tmp/varnel-bench-users-XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    std::string users = std::string(folder) + "/Users";
    writeAccount(users, "sender", {10, 23, 26}); // send chat, cannot be disconnected, any name
    writeAccount(users, "listener", {9, 26});    // read chat, any name
    ServerUnderTest server(program, "max_client_per_addr=10\naccount_dir_path=" + users + "/\n");

    auto shared = std::make_unique<Shared>();
    shared->listeners = listeners;
    shared->senders = senders;
    for (size_t i = 0; i < kRing; ++i) {
        shared->delivered[i] = 0;
        shared->sentAt[i] = 0;
    }
    std::vector<Listener> all(listeners);
    std::vector<Receiver> receivers(threads);
    for (auto& r : receivers) {
        r.shared = shared.get();
        r.poller = ::epoll_create1(0);
    }
    for (size_t i = 0; i < listeners; ++i) {
        Listener& l = all[i];
        l.lastSeq.assign(senders, -1);
        l.fd = connectLoopback(server.port(), 0x7F010000u + static_cast<uint32_t>(i / 10));
        if (l.fd < 0) {
            std::fprintf(stderr, "connect %zu failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
        Receiver& r = receivers[i % threads];
        r.mine.push_back(&l);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &l;
        ::epoll_ctl(r.poller, EPOLL_CTL_ADD, l.fd, &ev);
        std::string login = loginRequest(std::to_string(i).insert(0, 1, 'l'), "listener", "");
        if (::send(l.fd, login.data(), login.size(), 0) != static_cast<ssize_t>(login.size()))
            return 1;
    }
    std::vector<std::thread> workers;
    for (auto& r : receivers)
        workers.emplace_back([&r] { r.run(); });

    auto waitFor = [](auto pred, double limit) {
        auto deadline = Clock::now() + std::chrono::duration<double>(limit);
        while (!pred()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    if (!waitFor(
            [&] {
                for (auto& l : all)
                    if (!l.loggedIn)
                        return false;
                return true;
            },
            300)) {
        std::fprintf(stderr, "not every listener logged in\n");
        shared->stop = true;
        for (auto& w : workers)
            w.join();
        return 1;
    }

    // Senders: blocking sockets; whatever the server sends them is read and dropped by a
    // thread of their own.
    std::vector<int> senderFds;
    for (unsigned s = 0; s < senders; ++s) {
        int fd = connectLoopback(server.port(), 0x7F020000u + s);
        std::string login = loginRequest(std::to_string(s).insert(0, 1, 's'), "sender", "");
        ::send(fd, login.data(), login.size(), 0);
        senderFds.push_back(fd);
    }
    std::thread senderDrain([&] {
        char sink[65536];
        std::vector<pollfd> fds;
        for (int fd : senderFds)
            fds.push_back({fd, POLLIN, 0});
        while (!shared->stop.load()) {
            if (::poll(fds.data(), fds.size(), 50) > 0)
                for (auto& p : fds)
                    if (p.revents & POLLIN)
                        (void)::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the arrivals settle

    // The controller keeps inFlight lines outstanding.
    uint64_t sent = 0;
    auto sendLine = [&](uint64_t seq) {
        size_t slot = seq % kRing;
        shared->delivered[slot].store(0, std::memory_order_relaxed);
        shared->sentAt[slot].store(nowNs(), std::memory_order_release);
        std::string text = std::to_string(seq).insert(0, "seq=").append(" ");
        text.resize(100, 'x');
        std::string line = hotlineTransaction(105, static_cast<uint32_t>(seq + 2), {{101, text}});
        int fd = senderFds[seq % senders];
        ::send(fd, line.data(), line.size(), 0);
    };
    auto runFor = [&](double duration) {
        auto end = Clock::now() + std::chrono::duration<double>(duration);
        while (Clock::now() < end) {
            uint64_t done = shared->linesDone.load(std::memory_order_acquire);
            while (sent - done < inFlight)
                sendLine(sent++);
            shared->linesDone.wait(done, std::memory_order_acquire);
        }
    };
    runFor(1.0); // warm up
    uint64_t doneBefore = shared->linesDone.load();
    shared->measuring = true;
    auto start = Clock::now();
    runFor(seconds);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shared->measuring = false;
    uint64_t doneDuring = shared->linesDone.load() - doneBefore;
    // Let the lines in flight land, then check every listener.
    bool landed = waitFor([&] { return shared->linesDone.load() == sent; }, 30);
    shared->stop = true;
    for (auto& w : workers)
        w.join();
    senderDrain.join();

    uint64_t measured = 0;
    std::vector<uint64_t> histogram(kBuckets, 0);
    for (auto& r : receivers) {
        measured += r.measuredDeliveries;
        for (size_t b = 0; b < kBuckets; ++b)
            histogram[b] += r.histogram[b];
    }
    auto percentile = [&](double q) {
        uint64_t target = static_cast<uint64_t>(q * static_cast<double>(measured));
        uint64_t seen = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            seen += histogram[b];
            if (seen > target)
                return static_cast<double>(b * kBucketNs) / 1e6;
        }
        return static_cast<double>(kBuckets * kBucketNs) / 1e6;
    };
    size_t incomplete = 0;
    for (auto& l : all)
        if (l.lines != sent)
            ++incomplete;

    std::printf("listeners %zu, senders %u, in flight %u, %.1f s\n", listeners, senders, inFlight,
                elapsed);
    std::printf("lines completed            %llu (%.0f per second)\n",
                static_cast<unsigned long long>(doneDuring), doneDuring / elapsed);
    std::printf("deliveries per second      %.0f\n", measured / elapsed);
    std::printf("latency p50 / p99          %.2f ms / %.2f ms\n", percentile(0.50),
                percentile(0.99));
    std::printf("every listener every line  %s (%zu incomplete, %llu out of order)\n",
                landed && incomplete == 0 && shared->errors == 0 ? "yes" : "NO", incomplete,
                static_cast<unsigned long long>(shared->errors.load()));
    for (int fd : senderFds)
        ::close(fd);
    for (auto& l : all)
        ::close(l.fd);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return landed && incomplete == 0 && shared->errors == 0 ? 0 : 1;
}
