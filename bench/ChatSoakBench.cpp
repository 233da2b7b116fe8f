// A long chat storm against a real server, with listeners coming and going all the time: every
// sender sends a line every few milliseconds, and every second a few percent of the listeners
// leave and as many new ones log in. Checked at the end: every listener got every line of every
// sender, in order, from its first to its last (no gap, and nothing missed that was sent after
// its login); the listeners still there got every line up to the last; the server's resident
// memory stayed flat after the first minute; and its descriptors came back to the count it had
// with the same number of clients at the start.
//
//   chat_soak_bench [--server build/varnel-server] [--listeners N] [--senders S]
//                   [--seconds T] [--gap-ms G] [--churn-pct P] [--threads R] [--max-rss-mib M]
//   defaults: 5000 listeners, 20 senders, 600 s, a line every 3 ms from each sender, 2% of the
//   listeners replaced every second, receiver threads half the cores (at most 8). A server
//   that holds more than M MiB (4096) ends the storm early: it queues more than it sends.
//
// The senders use an account that cannot be disconnected (exempt from the flood rule); the
// listeners one that only reads the chat. Listeners spread over 127.1.x.y, 10 per address.
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
    uint16_t port = 0;
    unsigned senders = 0;
    double churnFraction = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> sent; // per sender: the number of its last line
    std::atomic<bool> churning{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> gaps{0}, late{0}, dropped{0}, refused{0};
    std::atomic<uint64_t> joins{0}, leaves{0}, online{0};
};

struct Listener {
    uint32_t source = 0;
    uint64_t generation = 0;
    int fd = -1;
    std::string pending;
    bool handshaken = false;
    bool loggedIn = false;
    std::vector<uint64_t> sentAtLogin; // per sender, what it had sent when we were in
    std::vector<uint64_t> last;        // per sender, the last line received; 0 = none yet
};

// One receiver thread: its share of the listeners on its own epoll, and their comings and goings.
struct Receiver {
    Shared* shared = nullptr;
    int poller = -1;
    unsigned index = 0;
    std::vector<Listener> mine;
    std::mt19937 random{12345};
    double churnDebt = 0;
    // Counted by this thread alone, on a line of its own: one shared counter for every
    // delivery would have the receivers fight over it.
    alignas(64) std::atomic<uint64_t> deliveries{0};

    void join(Listener& l) {
        l.pending.clear();
        l.handshaken = false;
        l.loggedIn = false;
        l.last.assign(shared->senders, 0);
        l.sentAtLogin.assign(shared->senders, 0);
        l.fd = connectLoopback(shared->port, l.source);
        if (l.fd < 0)
            return; // tried again on the next round
        std::string nick = std::to_string(index).insert(0, 1, 'l');
        nick += '.';
        nick += std::to_string(l.generation++);
        std::string login = loginRequest(nick, "listener", "");
        if (::send(l.fd, login.data(), login.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(login.size())) {
            ::close(l.fd);
            l.fd = -1;
            return;
        }
        ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &l;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, l.fd, &ev);
        shared->joins++;
    }

    void leave(Listener& l) {
        if (l.fd < 0)
            return;
        ::close(l.fd); // off the epoll with it
        l.fd = -1;
        if (l.loggedIn)
            shared->online--;
        shared->leaves++;
    }

    void handle(Listener& l, const Transaction& t) {
        if (t.isReply() && t.task() == 1) {
            if (t.error() != 0) {
                shared->refused++;
                return;
            }
            l.loggedIn = true;
            shared->online++;
            for (unsigned s = 0; s < shared->senders; ++s)
                l.sentAtLogin[s] = shared->sent[s].load(std::memory_order_acquire);
            return;
        }
        if (t.type() != 106 || t.isReply())
            return;
        // "... from=<sender> seq=<n> ..."
        const char* from = nullptr;
        const char* seq = nullptr;
        t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
            if (id == 101 && !from) {
                from = static_cast<const char*>(memmem(p, length, "from=", 5));
                seq = static_cast<const char*>(memmem(p, length, "seq=", 4));
            }
        });
        if (!from || !seq)
            return;
        unsigned s = static_cast<unsigned>(std::strtoul(from + 5, nullptr, 10));
        uint64_t n = std::strtoull(seq + 4, nullptr, 10);
        if (s >= shared->senders)
            return;
        if (l.last[s] == 0) {
            // Its first line: a line sent once we were in is sent after the server had us,
            // and must be here. Allowed up to two past the count seen at the login, since a
            // sender counts a line only after its send returns.
            if (n > l.sentAtLogin[s] + 2)
                shared->late++;
        } else if (n != l.last[s] + 1) {
            shared->gaps++;
        }
        l.last[s] = n;
        deliveries.store(deliveries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void churn() {
        churnDebt += shared->churnFraction * static_cast<double>(mine.size());
        for (; churnDebt >= 1; churnDebt -= 1) {
            Listener& l = mine[random() % mine.size()];
            leave(l);
            join(l);
        }
    }

    void run() {
        for (auto& l : mine)
            join(l);
        std::vector<epoll_event> events(512);
        char buffer[65536];
        auto nextRound = Clock::now() + std::chrono::seconds(1);
        while (!shared->stop.load(std::memory_order_relaxed)) {
            int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                Listener& l = *static_cast<Listener*>(events[i].data.ptr);
                if (l.fd < 0)
                    continue; // left earlier in this round of events
                bool gone = false;
                while (true) {
                    ssize_t r = ::recv(l.fd, buffer, sizeof buffer, 0);
                    if (r > 0) {
                        l.pending.append(buffer, static_cast<size_t>(r));
                        continue;
                    }
                    gone = r == 0 || (errno != EAGAIN && errno != EINTR);
                    break;
                }
                cutTransactions(l.pending, l.handshaken,
                                [&](const Transaction& t) { handle(l, t); });
                if (gone) {
                    // The server dropped it: counted, and back on the next round.
                    shared->dropped++;
                    leave(l);
                }
            }
            if (Clock::now() >= nextRound) {
                nextRound += std::chrono::seconds(1);
                for (auto& l : mine)
                    if (l.fd < 0)
                        join(l);
                if (shared->churning.load(std::memory_order_relaxed))
                    churn();
            }
        }
    }
};

// A sender: logs in (waiting for the reply), then sends a line every gap, its own sequence
// numbers from 1; whatever the server sends it is read and dropped between the lines. A sender
// that falls behind does not catch up in a burst.
struct Sender {
    Shared* shared = nullptr;
    unsigned index = 0;
    int fd = -1;
    std::atomic<bool> failed{false};

    bool logIn() {
        fd = connectLoopback(shared->port, 0x7F020000u + index);
        if (fd < 0)
            return false;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string login = loginRequest(std::to_string(index).insert(0, 1, 's'), "sender", "");
        if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(login.size()))
            return false;
        std::string pending;
        bool handshaken = false, in = false, refused = false;
        char buffer[65536];
        while (!in && !refused) {
            ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(r));
            cutTransactions(pending, handshaken, [&](const Transaction& t) {
                if (t.isReply() && t.task() == 1)
                    (t.error() == 0 ? in : refused) = true;
            });
        }
        return in;
    }

    void run(double gapMs, const std::atomic<bool>& stop) {
        char sink[65536];
        auto gap = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(gapMs));
        auto next = Clock::now();
        uint64_t seq = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            next += gap;
            auto now = Clock::now();
            if (next < now - std::chrono::milliseconds(100))
                next = now;
            std::this_thread::sleep_until(next);
            while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            std::string text =
                "from=" + std::to_string(index) + " seq=" + std::to_string(++seq) + " ";
            text.resize(100, 'x');
            std::string line =
                hotlineTransaction(105, static_cast<uint32_t>(seq + 1), {{101, text}});
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.size())) {
                failed = true;
                return;
            }
            shared->sent[index].store(seq, std::memory_order_release);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    Options options(argc, argv,
                    {"--server", "--listeners", "--senders", "--seconds", "--gap-ms", "--churn-pct",
                     "--threads", "--max-rss-mib"});
    const std::string program = options.text("--server", "build/varnel-server");
    const auto listeners = static_cast<size_t>(options.number("--listeners", 5000));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto senders = static_cast<unsigned>(options.number("--senders", 20));
    const auto threads =
        static_cast<unsigned>(options.number("--threads", std::clamp((cores + 1) / 2, 1u, 8u)));
    const double seconds = options.number("--seconds", 600);
    const double gapMs = options.number("--gap-ms", 3);
    const double churnPct = options.number("--churn-pct", 2);
    const long maxRssKiB = static_cast<long>(options.number("--max-rss-mib", 4096)) * 1024;
    if (listeners == 0 || senders == 0 || threads == 0 || gapMs <= 0)
        return 2;
    raiseDescriptorLimit();
    cleanUpOnSignal();

    ChatAccounts accounts;
    // Twice the 10 per address: a listener that leaves and the one that takes its place may
    // meet at the server for a moment.
    ServerUnderTest server(program, "max_client_per_addr=20\n" + accounts.profileLine());
    const pid_t pid = server.pid();

    Shared shared;
    shared.port = server.port();
    shared.senders = senders;
    shared.churnFraction = churnPct / 100;
    shared.sent = std::make_unique<std::atomic<uint64_t>[]>(senders);
    for (unsigned s = 0; s < senders; ++s)
        shared.sent[s] = 0;

    std::vector<Receiver> receivers(threads);
    for (unsigned r = 0; r < threads; ++r) {
        receivers[r].shared = &shared;
        receivers[r].index = r;
        receivers[r].random.seed(r + 1);
        receivers[r].poller = ::epoll_create1(0);
    }
    for (size_t i = 0; i < listeners; ++i)
        receivers[i % threads].mine.emplace_back().source =
            0x7F010000u + static_cast<uint32_t>(i / 10);
    std::vector<std::thread> workers;
    for (auto& r : receivers)
        workers.emplace_back([&r] { r.run(); });
    auto stopReceivers = [&] {
        shared.stop = true;
        for (auto& w : workers)
            if (w.joinable())
                w.join();
    };
    auto waitFor = [&](auto pred, double limit) {
        auto deadline = Clock::now() + std::chrono::duration<double>(limit);
        while (!pred()) {
            if (Clock::now() > deadline || ::kill(pid, 0) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    auto everyoneIn = [&] { return shared.online.load() == listeners; };
    auto deliveries = [&] {
        uint64_t sum = 0;
        for (auto& r : receivers)
            sum += r.deliveries.load(std::memory_order_relaxed);
        return sum;
    };
    if (!waitFor(everyoneIn, 300)) {
        std::fprintf(stderr, "not every listener logged in (%llu of %zu)\n",
                     static_cast<unsigned long long>(shared.online.load()), listeners);
        stopReceivers();
        return 1;
    }

    std::vector<std::unique_ptr<Sender>> all;
    for (unsigned s = 0; s < senders; ++s) {
        all.push_back(std::make_unique<Sender>());
        all.back()->shared = &shared;
        all.back()->index = s;
        if (!all.back()->logIn()) {
            std::fprintf(stderr, "sender %u could not log in\n", s);
            stopReceivers();
            return 1;
        }
    }
    std::atomic<bool> stopSending{false};
    std::vector<std::thread> sending;
    for (auto& s : all)
        sending.emplace_back([&, s = s.get()] { s->run(gapMs, stopSending); });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the storm is under way

    const int fdsStart = openDescriptors(pid);
    std::printf("server %d, %zu listeners, %u senders (a line every %.1f ms each), %.1f%% "
                "replaced a second, %u receiver threads, %u cores\n",
                static_cast<int>(pid), listeners, senders, gapMs, churnPct, threads, cores);
    std::printf("descriptors at the start  %d\n", fdsStart);
    std::fflush(stdout);

    // The storm with the churn; the memory checked every second against the bound, and kept
    // every 10 s.
    std::vector<long> rss{residentKiB(pid)};
    uint64_t sentBefore = 0;
    for (unsigned s = 0; s < senders; ++s)
        sentBefore += shared.sent[s].load();
    uint64_t deliveriesBefore = deliveries();
    std::vector<double> busyBefore;
    for (auto& w : workers)
        busyBefore.push_back(threadCpuSecondsOf(w));
    shared.churning = true;
    auto start = Clock::now();
    auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool serverAlive = true, overgrown = false;
    for (int tick = 1; Clock::now() < end; ++tick) {
        std::this_thread::sleep_until(std::min(end, start + std::chrono::seconds(tick)));
        if (::kill(pid, 0) != 0) {
            serverAlive = false;
            break;
        }
        long now = residentKiB(pid);
        if (tick % 10 == 0)
            rss.push_back(now);
        if (now > maxRssKiB) {
            overgrown = true;
            rss.push_back(now);
            std::printf("the server holds %ld KiB, above the bound: the storm ends here\n", now);
            break;
        }
        if (tick % 60 == 0) {
            double t = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%4.0f s  rss %ld KiB, %llu deliveries, %llu joins, %llu dropped, %llu "
                        "gaps, %llu late\n",
                        t, now, static_cast<unsigned long long>(deliveries()),
                        static_cast<unsigned long long>(shared.joins.load()),
                        static_cast<unsigned long long>(shared.dropped.load()),
                        static_cast<unsigned long long>(shared.gaps.load()),
                        static_cast<unsigned long long>(shared.late.load()));
            std::fflush(stdout);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shared.churning = false;
    stopSending = true;
    for (auto& t : sending)
        t.join();
    bool sendersOk = true;
    uint64_t sentDuring = 0;
    std::vector<uint64_t> finalSent(senders);
    for (unsigned s = 0; s < senders; ++s) {
        finalSent[s] = shared.sent[s].load();
        sentDuring += finalSent[s];
        sendersOk = sendersOk && !all[s]->failed;
    }
    sentDuring -= sentBefore;
    uint64_t deliveriesDuring = deliveries() - deliveriesBefore;
    double busiest = 0;
    for (size_t i = 0; i < workers.size(); ++i)
        busiest = std::max(busiest, (threadCpuSecondsOf(workers[i]) - busyBefore[i]) / elapsed);

    // The lines still on their way land (deliveries stop growing), and the last replacements
    // are in.
    uint64_t seen = deliveries();
    auto quietSince = Clock::now();
    waitFor(
        [&] {
            uint64_t now = deliveries();
            if (now != seen) {
                seen = now;
                quietSince = Clock::now();
            }
            return Clock::now() - quietSince > std::chrono::seconds(2);
        },
        60);
    bool allBack = waitFor(everyoneIn, 60);
    const uint64_t onlineAtEnd = shared.online.load();
    // As many clients as at the start: the descriptors of those that left must be closed.
    int fdsEnd = openDescriptors(pid);
    waitFor(
        [&] {
            fdsEnd = openDescriptors(pid);
            return fdsEnd == fdsStart;
        },
        10);
    const long rssFinal = residentKiB(pid);
    stopReceivers();
    for (auto& s : all)
        ::close(s->fd);

    // Every listener still there has every line up to each sender's last.
    size_t incomplete = 0;
    for (auto& r : receivers)
        for (auto& l : r.mine) {
            if (l.fd < 0 || !l.loggedIn)
                continue;
            for (unsigned s = 0; s < senders; ++s)
                if (finalSent[s] > l.sentAtLogin[s] && l.last[s] != finalSent[s]) {
                    ++incomplete;
                    break;
                }
            ::close(l.fd);
        }

    // Memory after the first minute (or half the run, when it is shorter than two) against
    // the end.
    size_t reference =
        std::min(rss.size() - 1, static_cast<size_t>(seconds >= 120 ? 6 : seconds / 20));
    long rssReference = rss[reference];
    bool rssFlat = !overgrown && rssReference > 0 && rssFinal <= rssReference * 11 / 10;
    bool fdsSame = fdsStart > 0 && fdsEnd == fdsStart;
    bool linesOk = shared.gaps == 0 && shared.late == 0 && incomplete == 0 && shared.dropped == 0 &&
                   shared.refused == 0;
    bool ok = serverAlive && !overgrown && sendersOk && allBack && linesOk && rssFlat && fdsSame;

    std::printf("measured                  %.0f s\n", elapsed);
    std::printf("lines sent                %llu (%.0f a second; %s)\n",
                static_cast<unsigned long long>(sentDuring), sentDuring / elapsed,
                sendersOk ? "no sender failed" : "a sender FAILED");
    std::printf("deliveries                %llu (%.0f a second; about %.0f%% of the lines sent "
                "times the listeners)\n",
                static_cast<unsigned long long>(deliveriesDuring), deliveriesDuring / elapsed,
                100.0 * static_cast<double>(deliveriesDuring) /
                    (static_cast<double>(sentDuring) * static_cast<double>(listeners)));
    std::printf("receiver threads          %u, the busiest %.0f%% of a core%s\n", threads,
                100 * busiest,
                busiest > 0.9 ? " (the load generator is the limit: raise --threads)" : "");
    std::printf(
        "listeners joined / left   %llu / %llu (dropped by the server %llu, refused %llu)\n",
        static_cast<unsigned long long>(shared.joins.load()),
        static_cast<unsigned long long>(shared.leaves.load()),
        static_cast<unsigned long long>(shared.dropped.load()),
        static_cast<unsigned long long>(shared.refused.load()));
    std::printf("every line, in order      %s (%llu gaps, %llu missed after a login, %zu "
                "incomplete at the end)\n",
                linesOk ? "yes" : "NO", static_cast<unsigned long long>(shared.gaps.load()),
                static_cast<unsigned long long>(shared.late.load()), incomplete);
    std::printf("rss KiB every 10 s        ");
    for (long k : rss)
        std::printf("%ld ", k);
    std::printf("\nrss at %zu s / final       %ld KiB / %ld KiB (%+.1f%%): %s\n", reference * 10,
                rssReference, rssFinal,
                rssReference > 0 ? 100.0 * (rssFinal - rssReference) / rssReference : 0.0,
                overgrown ? "no verdict, the storm ended early"
                : rssFlat ? "within 10%"
                          : "GREW more than 10%");
    std::printf("descriptors start / end   %d / %d: %s\n", fdsStart, fdsEnd,
                fdsSame ? "the same" : "NOT the same");
    if (!allBack)
        std::printf("not every listener was back in at the end (%llu of %zu)\n",
                    static_cast<unsigned long long>(onlineAtEnd), listeners);
    if (!serverAlive)
        std::printf("the server ENDED during the storm\n");
    std::printf("RESULT soak listeners=%zu senders=%u gap_ms=%.1f churn_pct=%.1f seconds=%.0f "
                "lines_sent=%llu lines_per_s=%.0f deliveries_per_s=%.0f joins=%llu dropped=%llu "
                "gaps=%llu late=%llu incomplete=%zu rss_ref_kib=%ld rss_final_kib=%ld "
                "rss_within_10pct=%s fds_start=%d fds_end=%d fds_same=%s overgrown=%s ok=%s\n",
                listeners, senders, gapMs, churnPct, elapsed,
                static_cast<unsigned long long>(sentDuring), sentDuring / elapsed,
                deliveriesDuring / elapsed, static_cast<unsigned long long>(shared.joins.load()),
                static_cast<unsigned long long>(shared.dropped.load()),
                static_cast<unsigned long long>(shared.gaps.load()),
                static_cast<unsigned long long>(shared.late.load()), incomplete, rssReference,
                rssFinal, rssFlat ? "yes" : "no", fdsStart, fdsEnd, fdsSame ? "yes" : "no",
                overgrown ? "yes" : "no", ok ? "yes" : "no");
    return ok ? 0 : 1;
}
