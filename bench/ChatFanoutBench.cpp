// Public chat fan-out of a real server: N listeners and a few senders are logged in; the senders
// send 100-byte chat lines keeping a fixed number in flight (a line is done when every listener
// has it), and the receivers count every line delivered to every listener: deliveries per
// second, and the latency from send to delivery. Every listener must receive every line, in
// order. The same load drives varnel-server or, for comparison, one of two IRC daemons, each
// started here with a configuration of its own on a loopback port.
//
//   chat_fanout_bench [--peer varnel|ngircd|inspircd] [--server build/varnel-server]
//                     [--peer-program PATH] [--io-threads N] [--listeners N] [--senders S]
//                     [--in-flight K] [--seconds T] [--threads R] [--tls 1]
//   defaults: varnel, 1000 listeners, 4 senders, 16 in flight, 10 s, receiver threads half the
//   cores (at most 8); io_threads left to the server's default; the IRC daemon's program by its
//   name, on PATH or in the sbin folders.
//
// Varnel: the senders use an account of their own that cannot be disconnected (exempt from the
// flood rule); the listeners an account that only reads the chat. IRC: every client registers
// (NICK, USER) and joins #fanout; the senders first become operators, which lifts the daemon's
// flood control for them, on top of the limits the configuration lifts for everyone. Clients
// spread over 127.1.x.y, 10 per address. --tls 1 (Varnel only): the listeners connect to the TLS
// port (port + 100) over TLS 1.3; the senders stay on the plain port.
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <string_view>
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
constexpr const char* kChannel = "#fanout";
constexpr uint64_t kStalled = uint64_t{1} << 40; // added to the lines done when they stop coming

enum class Peer { Varnel, Ngircd, Inspircd };

const char* nameOf(Peer p) {
    return p == Peer::Varnel ? "varnel" : p == Peer::Ngircd ? "ngircd" : "inspircd";
}

// The first line of an IRC message cut into its parts: the prefix dropped, the command, and
// what follows it.
struct IrcLine {
    std::string_view command, rest;
};
IrcLine parseIrc(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.starts_with(':')) {
        size_t space = line.find(' ');
        line = space == line.npos ? std::string_view() : line.substr(space + 1);
    }
    size_t space = line.find(' ');
    if (space == line.npos)
        return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}
// An error numeric (4xx, 5xx) or ERROR: the client's registration or a command failed. A
// missing message of the day (422) is none.
bool isIrcError(std::string_view command) {
    if (command == "ERROR")
        return true;
    bool numeric = command.size() == 3 && std::isdigit(static_cast<unsigned char>(command[1]));
    return numeric && (command[0] == '4' || command[0] == '5') && command != "422";
}
std::string pong(std::string_view rest) {
    return std::string("PONG ").append(rest).append("\r\n");
}

// Finds a daemon by name on PATH, then in the system's sbin folders, where Debian puts them.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::string folders = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= folders.size()) {
        size_t colon = std::min(folders.find(':', at), folders.size());
        std::string candidate = folders.substr(at, colon - at) + "/" + name;
        if (colon > at && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return name;
}

// The configuration of an IRC daemon for this load: loopback only, no lookups, no limit on
// connections per address or in all, and the flood control lifted.
std::string ircConfiguration(Peer peer, const std::string& folder, uint16_t port) {
    std::string c;
    if (peer == Peer::Ngircd) {
        c = "[Global]\n"
            "\tName = fanout.bench\n"
            "\tInfo = fan-out benchmark\n"
            "\tAdminInfo1 = fan-out benchmark\n"
            "\tAdminInfo2 = loopback\n"
            "\tAdminEMail = bench@fanout.bench\n"
            "\tListen = 127.0.0.1\n"
            "\tPorts = " +
            std::to_string(port) +
            "\n"
            "\tMotdPhrase = \"fan-out benchmark\"\n"
            "[Limits]\n"
            "\tMaxConnections = 0\n"   // no limit
            "\tMaxConnectionsIP = 0\n" // no limit per address
            "\tMaxJoins = 0\n"
            "\tMaxNickLength = 30\n"
            "\tMaxPenaltyTime = 0\n" // no penalty time for any command
            "\tPingTimeout = 600\n"
            "\tPongTimeout = 600\n"
            // It runs as nobody, out of reach of the parent-death signal: it ends by itself
            // once its clients are gone.
            "\tIdleTimeout = 10\n"
            "[Options]\n"
            "\tDNS = no\n"
            "\tIdent = no\n"
            "\tPAM = no\n"
            "\tRequireAuthPing = no\n"
            // The senders become operators, then set user mode F: relaxed flood protection.
            "[Operator]\n"
            "\tName = bench\n"
            "\tPassword = bench\n";
    } else {
        c = "<server name=\"fanout.bench\" description=\"fan-out benchmark\" network=\"bench\">\n"
            "<admin name=\"bench\" nick=\"bench\" email=\"bench@fanout.bench\">\n"
            "<bind address=\"127.0.0.1\" port=\"" +
            std::to_string(port) +
            "\" type=\"clients\">\n"
            // Penalty threshold and command rate at their largest (threshold times 1000 must
            // stay in 32 bits), no fake lag, queues of 64 MiB, no limit per address.
            "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"600\" maxchans=\"10\"\n"
            "         hardsendq=\"67108864\" softsendq=\"67108864\" recvq=\"67108864\"\n"
            "         threshold=\"1000000\" commandrate=\"1000000000\" fakelag=\"no\"\n"
            "         localmax=\"100000\" globalmax=\"100000\" limit=\"100000\"\n"
            "         maxconnwarn=\"no\" resolvehostnames=\"no\" useident=\"no\">\n"
            // The senders' operator class: no throttle, no fake lag, larger buffers.
            "<class name=\"Bench\" commands=\"*\"\n"
            "       privs=\"users/flood/no-throttle users/flood/no-fakelag "
            "users/flood/increased-buffers\">\n"
            "<type name=\"Bench\" classes=\"Bench\">\n"
            "<oper name=\"bench\" password=\"bench\" host=\"*@*\" type=\"Bench\">\n"
            "<options defaultmodes=\"nt\">\n"
            "<channels users=\"10\" opers=\"10\">\n"
            "<performance softlimit=\"100000\" somaxconn=\"4096\" clonesonconnect=\"no\"\n"
            "             quietbursts=\"yes\" netbuffersize=\"65536\">\n"
            "<files motd=\"" +
            folder +
            "/motd\">\n"
            "<pid file=\"" +
            folder + "/inspircd.pid\">\n";
    }
    return c;
}

// An IRC daemon in a fresh temporary folder on a free loopback port, in the foreground, its
// output in the folder; ended and the folder removed at the end.
class IrcDaemon {
public:
    IrcDaemon(Peer peer, const std::string& program)
        : mFolder(temporaryFolder("varnel-bench-irc")) {
        std::string resolved = findProgram(program);
        ::chmod(mFolder.c_str(), 0755); // ngircd drops root for nobody
        std::string config = mFolder + "/" + nameOf(peer) + ".conf";
        std::ofstream(mFolder + "/motd") << "fan-out benchmark\n";
        mPid = startOnFreePort(
            mFolder, mPort,
            [&](uint16_t port) { std::ofstream(config) << ircConfiguration(peer, mFolder, port); },
            [&] {
                int log = ::open("output", O_WRONLY | O_CREAT | O_APPEND, 0644);
                ::dup2(log, 1);
                ::dup2(log, 2);
                if (peer == Peer::Ngircd)
                    ::execl(resolved.c_str(), resolved.c_str(), "-n", "-f", config.c_str(),
                            static_cast<char*>(nullptr));
                else
                    ::execl(resolved.c_str(), resolved.c_str(), "--nofork", "--runasroot",
                            "--config", config.c_str(), static_cast<char*>(nullptr));
            });
        if (mPid > 0)
            return;
        std::fprintf(stderr, "%s did not start; its output:\n", resolved.c_str());
        std::ifstream out(mFolder + "/output");
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(out), {}).c_str());
        exitCleanly(1);
    }
    ~IrcDaemon() {
        cleanedUp(mFolder);
        stopProcess(mPid);
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    IrcDaemon(const IrcDaemon&) = delete;
    IrcDaemon& operator=(const IrcDaemon&) = delete;

    pid_t pid() const { return mPid; }
    uint16_t port() const { return mPort; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
    std::string mFolder;
};

struct Shared {
    bool irc = false;
    size_t listeners = 0;
    unsigned senders = 0;
    size_t receivers = 0;                   // those with listeners
    std::atomic<uint32_t> delivered[kRing]; // receivers whose listeners all have the line
    std::atomic<int64_t> sentAt[kRing];
    std::atomic<uint64_t> linesDone{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> refused{0};  // IRC error replies to the listeners
    std::atomic<uint64_t> welcomed{0}; // listeners the server has answered
};

struct Listener {
    int fd = -1;
    SSL* ssl = nullptr; // over TLS
    std::string pending;
    bool handshaken = false;
    std::atomic<bool> registered{false}; // IRC: welcomed, not yet in the channel
    std::atomic<bool> loggedIn{false};
    bool closed = false;
    std::vector<int64_t> lastSeq; // per sender
    uint64_t lines = 0;
};

// One receiver thread: its share of the listeners on its own epoll.
struct Receiver {
    Shared* shared = nullptr;
    int poller = -1;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(kBuckets, 0);
    uint64_t measuredDeliveries = 0;

    // Deliveries per line to this receiver's own listeners; when all of them have a line, the
    // receiver says so once in the shared count. One atomic add per delivery would have the
    // receivers fight over the same counters, as every listener gets the same lines.
    size_t share = 0;
    std::vector<uint32_t> count = std::vector<uint32_t>(kRing, 0);
    int64_t now = 0; // the time of the read being handled

    void deliver(Listener& l, int64_t seq) {
        unsigned sender = static_cast<unsigned>(seq % shared->senders);
        if (l.lastSeq[sender] >= 0 && seq != l.lastSeq[sender] + shared->senders)
            shared->errors++;
        l.lastSeq[sender] = seq;
        ++l.lines;
        size_t slot = static_cast<size_t>(seq) % kRing;
        if (shared->measuring.load(std::memory_order_relaxed)) {
            int64_t sent = shared->sentAt[slot].load(std::memory_order_acquire);
            ++measuredDeliveries;
            size_t bucket = static_cast<size_t>((now - sent) / kBucketNs);
            ++histogram[std::min(bucket, kBuckets - 1)];
        }
        if (++count[slot] < share)
            return;
        count[slot] = 0;
        if (shared->delivered[slot].fetch_add(1, std::memory_order_acq_rel) + 1 ==
            shared->receivers) {
            shared->linesDone.fetch_add(1, std::memory_order_release);
            shared->linesDone.notify_all();
        }
    }

    void handleHotline(Listener& l, const Transaction& t) {
        if (be32(t.header) == 0x00010000 && t.task() == 1) {
            l.loggedIn = true;
            shared->welcomed++;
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
        if (at)
            deliver(l, std::strtoll(at + 4, nullptr, 10));
    }

    void reply(Listener& l, const std::string& line) {
        (void)::send(l.fd, line.data(), line.size(), MSG_NOSIGNAL);
    }

    // One line of an IRC daemon, without its "\n". The line after it in the buffer stops
    // strtoll at the end of the number.
    void handleIrc(Listener& l, std::string_view line) {
        IrcLine m = parseIrc(line);
        if (m.command == "PRIVMSG") {
            size_t text = m.rest.find(" :");
            size_t at = text == m.rest.npos ? text : m.rest.find("seq=", text);
            if (at != m.rest.npos)
                deliver(l, std::strtoll(m.rest.data() + at + 4, nullptr, 10));
        } else if (m.command == "PING") {
            reply(l, pong(m.rest));
        } else if (m.command == "001") {
            l.registered = true;
            shared->welcomed++;
        } else if (m.command == "366") {
            l.loggedIn = true;
        } else if (isIrcError(m.command)) {
            if (shared->refused++ < 5)
                std::fprintf(stderr, "listener: %.*s\n", static_cast<int>(line.size()),
                             line.data());
        }
    }

    void cutIrcLines(Listener& l) {
        size_t pos = 0;
        while (true) {
            size_t end = l.pending.find('\n', pos);
            if (end == std::string::npos)
                break;
            handleIrc(l, std::string_view(l.pending).substr(pos, end - pos));
            pos = end + 1;
        }
        l.pending.erase(0, pos);
    }

    void run() {
        std::vector<epoll_event> events(512);
        char buffer[65536];
        while (!shared->stop.load(std::memory_order_relaxed)) {
            int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                Listener& l = *static_cast<Listener*>(events[i].data.ptr);
                while (true) {
                    ssize_t r;
                    if (l.ssl) {
                        int got = SSL_read(l.ssl, buffer, sizeof buffer);
                        r = got;
                        if (got <= 0) {
                            int e = SSL_get_error(l.ssl, got);
                            ERR_clear_error();
                            r = e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
                            errno = e == SSL_ERROR_WANT_READ ? EAGAIN : ECONNRESET;
                        }
                    } else {
                        r = ::recv(l.fd, buffer, sizeof buffer, 0);
                    }
                    if (r > 0) {
                        l.pending.append(buffer, static_cast<size_t>(r));
                        continue;
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                        // Dropped by the server: counted once, and off the epoll.
                        ::epoll_ctl(poller, EPOLL_CTL_DEL, l.fd, nullptr);
                        l.closed = true;
                        shared->closed++;
                    }
                    break;
                }
                now = nowNs();
                if (shared->irc)
                    cutIrcLines(l);
                else
                    cutTransactions(l.pending, l.handshaken,
                                    [&](const Transaction& t) { handleHotline(l, t); });
            }
        }
    }
};

// A sender's registration with an IRC daemon, on its blocking socket: reads lines (answering
// PING) until one with the wanted command arrives; false on an error reply or a timeout.
class IrcSetup {
public:
    explicit IrcSetup(int fd) : mFd(fd) {}
    bool send(const std::string& line) {
        return ::send(mFd, line.data(), line.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(line.size());
    }
    bool await(std::string_view wanted, std::string_view containing = {}) {
        char buffer[65536];
        while (true) {
            size_t end;
            while ((end = mPending.find('\n')) != std::string::npos) {
                std::string line = mPending.substr(0, end);
                mPending.erase(0, end + 1);
                IrcLine m = parseIrc(line);
                if (m.command == "PING")
                    send(pong(m.rest));
                else if (isIrcError(m.command)) {
                    std::fprintf(stderr, "sender: %s\n", line.c_str());
                    return false;
                } else if (m.command == wanted && m.rest.find(containing) != m.rest.npos)
                    return true;
            }
            ssize_t r = ::recv(mFd, buffer, sizeof buffer, 0);
            if (r <= 0) {
                std::fprintf(stderr, "sender: no %.*s from the server\n",
                             static_cast<int>(wanted.size()), wanted.data());
                return false;
            }
            mPending.append(buffer, static_cast<size_t>(r));
        }
    }

private:
    int mFd;
    std::string mPending;
};

bool registerIrcSender(Peer peer, int fd, const std::string& nick) {
    IrcSetup s(fd);
    if (!s.send("NICK " + nick + "\r\nUSER " + nick + " 0 * :fan-out sender\r\n") ||
        !s.await("001") || !s.send("OPER bench bench\r\n") || !s.await("381"))
        return false;
    if (peer == Peer::Ngircd && (!s.send("MODE " + nick + " +F\r\n") || !s.await("MODE", "+F")))
        return false;
    return s.send(std::string("JOIN ") + kChannel + "\r\n") && s.await("366");
}

} // namespace

int main(int argc, char** argv) {
    Options options(argc, argv,
                    {"--peer", "--server", "--peer-program", "--io-threads", "--listeners",
                     "--senders", "--in-flight", "--seconds", "--threads", "--tls"});
    const std::string program = options.text("--server", "build/varnel-server");
    const std::string peerName = options.text("--peer", "varnel");
    Peer peer = Peer::Varnel;
    if (peerName == "ngircd")
        peer = Peer::Ngircd;
    else if (peerName == "inspircd")
        peer = Peer::Inspircd;
    else if (peerName != "varnel") {
        std::fprintf(stderr, "--peer is varnel, ngircd or inspircd\n");
        return 2;
    }
    const std::string peerProgram = options.text("--peer-program", nameOf(peer));
    const int ioThreads = static_cast<int>(options.number("--io-threads", -1));
    const auto listeners = static_cast<size_t>(options.number("--listeners", 1000));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const auto senders = static_cast<unsigned>(options.number("--senders", 4));
    const auto inFlight = static_cast<unsigned>(options.number("--in-flight", 16));
    const auto threads =
        static_cast<unsigned>(options.number("--threads", std::clamp((cores + 1) / 2, 1u, 8u)));
    const double seconds = options.number("--seconds", 10);
    const bool tls = options.number("--tls", 0) != 0;
    if (listeners == 0 || senders == 0 || inFlight == 0 || threads == 0)
        return 2;
    raiseDescriptorLimit();
    cleanUpOnSignal();
    const bool irc = peer != Peer::Varnel;

    std::unique_ptr<ChatAccounts> accounts;
    std::unique_ptr<ServerUnderTest> varnel;
    std::unique_ptr<IrcDaemon> daemon;
    if (irc) {
        daemon = std::make_unique<IrcDaemon>(peer, peerProgram);
    } else {
        accounts = std::make_unique<ChatAccounts>();
        std::string profile = "max_client_per_addr=10\n" + accounts->profileLine();
        if (ioThreads >= 0)
            profile += "io_threads=" + std::to_string(ioThreads) + "\n";
        varnel = std::make_unique<ServerUnderTest>(program, profile);
    }
    const pid_t serverPid = irc ? daemon->pid() : varnel->pid();
    const uint16_t port = irc ? daemon->port() : varnel->port();
    if (tls && irc) {
        std::fprintf(stderr, "--tls is for varnel\n");
        return 2;
    }
    SSL_CTX* tlsContext = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (tlsContext)
        SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);

    auto shared = std::make_unique<Shared>();
    shared->irc = irc;
    shared->listeners = listeners;
    shared->senders = senders;
    for (size_t i = 0; i < kRing; ++i) {
        shared->delivered[i] = 0;
        shared->sentAt[i] = 0;
    }
    // The receivers run from the start, so what the server sends while the others arrive
    // (logins, joins) is read and never piles up.
    std::vector<Listener> all(listeners);
    std::vector<Receiver> receivers(threads);
    for (unsigned r = 0; r < threads; ++r) {
        receivers[r].shared = shared.get();
        receivers[r].poller = ::epoll_create1(0);
        receivers[r].share = listeners / threads + (r < listeners % threads ? 1 : 0);
    }
    shared->receivers = std::min<size_t>(threads, listeners);
    std::vector<std::thread> workers;
    for (auto& r : receivers)
        workers.emplace_back([&r] { r.run(); });
    auto stopReceivers = [&] {
        shared->stop = true;
        for (auto& w : workers)
            if (w.joinable())
                w.join();
    };
    // At most a few connections the server has not answered yet: ngircd listens with a
    // backlog of 10, and a connection beyond it waits a second for its SYN to be sent again.
    const size_t kUnanswered = peer == Peer::Ngircd ? 8 : listeners;
    const auto setupStart = Clock::now();
    auto lastAnswer = Clock::now();
    uint64_t answered = 0;
    for (size_t i = 0; i < listeners; ++i) {
        while (i - shared->welcomed.load() >= kUnanswered) {
            if (shared->welcomed.load() != answered) {
                answered = shared->welcomed.load();
                lastAnswer = Clock::now();
            } else if (Clock::now() - lastAnswer > std::chrono::seconds(30)) {
                std::fprintf(stderr, "the server stopped answering new listeners at %zu\n", i);
                stopReceivers();
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        Listener& l = all[i];
        l.lastSeq.assign(senders, -1);
        l.fd = connectLoopback(tls ? static_cast<uint16_t>(port + 100) : port,
                               0x7F010000u + static_cast<uint32_t>(i / 10));
        if (l.fd < 0) {
            std::fprintf(stderr, "connect %zu failed: %s\n", i, std::strerror(errno));
            stopReceivers();
            return 1;
        }
        std::string nick = std::to_string(i).insert(0, 1, 'l');
        std::string hello = irc ? "NICK " + nick + "\r\nUSER " + nick + " 0 * :fan-out listener\r\n"
                                : loginRequest(nick, "listener", "");
        if (tlsContext) {
            l.ssl = SSL_new(tlsContext);
            SSL_set_fd(l.ssl, l.fd);
            SSL_set_tlsext_host_name(l.ssl, "hotline");
        }
        bool sent = l.ssl ? SSL_connect(l.ssl) == 1 &&
                                SSL_write(l.ssl, hello.data(), static_cast<int>(hello.size())) ==
                                    static_cast<int>(hello.size())
                          : ::send(l.fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(hello.size());
        if (!sent) {
            std::fprintf(stderr, "login %zu failed: %s\n", i, std::strerror(errno));
            stopReceivers();
            return 1;
        }
        ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &l;
        ::epoll_ctl(receivers[i % threads].poller, EPOLL_CTL_ADD, l.fd, &ev);
    }

    auto serverAlive = [&] { return ::kill(serverPid, 0) == 0; };
    auto waitFor = [&](auto pred, double limit) {
        auto deadline = Clock::now() + std::chrono::duration<double>(limit);
        while (!pred()) {
            if (Clock::now() > deadline || !serverAlive())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    auto every = [&](std::atomic<bool> Listener::*flag) {
        return [&all, flag] {
            for (auto& l : all)
                if (!(l.*flag))
                    return false;
            return true;
        };
    };
    // IRC: every listener registers first, then all join at once. One after the other, every
    // join would go out to the members so far one write at a time; together the daemon
    // gathers them.
    bool joined = true;
    if (irc && (joined = waitFor(every(&Listener::registered), 300))) {
        std::printf("listeners registered       in %.1f s\n",
                    std::chrono::duration<double>(Clock::now() - setupStart).count());
        const std::string join = std::string("JOIN ") + kChannel + "\r\n";
        for (auto& l : all)
            (void)::send(l.fd, join.data(), join.size(), MSG_NOSIGNAL);
    }
    if (!joined || !waitFor(every(&Listener::loggedIn), 300)) {
        size_t in = 0;
        for (auto& l : all)
            in += l.loggedIn ? 1 : 0;
        std::fprintf(stderr, "not every listener logged in (%zu of %zu, %llu dropped)\n", in,
                     listeners, static_cast<unsigned long long>(shared->closed.load()));
        stopReceivers();
        return 1;
    }

    std::printf("listeners in               in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - setupStart).count());
    std::fflush(stdout);

    // Senders: blocking sockets; whatever the server sends them is read and dropped by a
    // thread of their own (which answers PING; a lock per sender keeps its PONG and the chat
    // lines apart).
    std::vector<int> senderFds;
    std::vector<std::unique_ptr<std::mutex>> senderLocks;
    for (unsigned s = 0; s < senders; ++s) {
        int fd = connectLoopback(port, 0x7F020000u + s);
        if (fd < 0) {
            std::fprintf(stderr, "sender connect failed: %s\n", std::strerror(errno));
            stopReceivers();
            return 1;
        }
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string nick = std::to_string(s).insert(0, 1, 's');
        bool registered = false;
        if (irc) {
            registered = registerIrcSender(peer, fd, nick);
        } else {
            std::string login = loginRequest(nick, "sender", "");
            registered = ::send(fd, login.data(), login.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(login.size());
        }
        if (!registered) {
            std::fprintf(stderr, "sender %u could not log in\n", s);
            stopReceivers();
            return 1;
        }
        senderFds.push_back(fd);
        senderLocks.push_back(std::make_unique<std::mutex>());
    }
    std::thread senderDrain([&] {
        char sink[65536];
        std::vector<pollfd> fds;
        std::vector<std::string> pending(senders);
        for (int fd : senderFds)
            fds.push_back({fd, POLLIN, 0});
        while (!shared->stop.load()) {
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (size_t s = 0; s < fds.size(); ++s) {
                if (!(fds[s].revents & POLLIN))
                    continue;
                ssize_t r = ::recv(fds[s].fd, sink, sizeof sink, MSG_DONTWAIT);
                if (r <= 0 || !irc)
                    continue;
                pending[s].append(sink, static_cast<size_t>(r));
                size_t pos = 0, end;
                while ((end = pending[s].find('\n', pos)) != std::string::npos) {
                    IrcLine m = parseIrc(std::string_view(pending[s]).substr(pos, end - pos));
                    if (m.command == "PING") {
                        std::string line = pong(m.rest);
                        std::lock_guard lock(*senderLocks[s]);
                        (void)::send(fds[s].fd, line.data(), line.size(), MSG_NOSIGNAL);
                    }
                    pos = end + 1;
                }
                pending[s].erase(0, pos);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the arrivals settle

    // A line that never completes would keep the controller waiting: a watchdog gives up after
    // 10 s without progress, and wakes the controller with a count far beyond what was sent.
    std::atomic<bool> stalled{false}, controllerDone{false};
    std::thread watchdog([&] {
        uint64_t last = shared->linesDone.load();
        auto lastChange = Clock::now();
        while (!controllerDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = shared->linesDone.load();
            if (now != last) {
                last = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange > std::chrono::seconds(10)) {
                stalled = true;
                shared->linesDone.fetch_add(kStalled);
                shared->linesDone.notify_all();
                return;
            }
        }
    });

    // The controller keeps inFlight lines outstanding.
    uint64_t sent = 0;
    auto sendLine = [&](uint64_t seq) {
        size_t slot = seq % kRing;
        shared->delivered[slot].store(0, std::memory_order_relaxed);
        shared->sentAt[slot].store(nowNs(), std::memory_order_release);
        std::string text = std::to_string(seq).insert(0, "seq=").append(" ");
        text.resize(100, 'x');
        std::string line =
            irc ? std::string("PRIVMSG ") + kChannel + " :" + text + "\r\n"
                : hotlineTransaction(105, static_cast<uint32_t>(seq + 2), {{101, text}});
        unsigned s = static_cast<unsigned>(seq % senders);
        std::lock_guard lock(*senderLocks[s]);
        if (::send(senderFds[s], line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            stalled = true;
    };
    auto runFor = [&](double duration) {
        auto end = Clock::now() + std::chrono::duration<double>(duration);
        while (Clock::now() < end && !stalled) {
            uint64_t done = shared->linesDone.load(std::memory_order_acquire);
            while (sent - done < inFlight)
                sendLine(sent++);
            if (!stalled)
                shared->linesDone.wait(done, std::memory_order_acquire);
        }
    };
    runFor(1.0); // warm up
    uint64_t doneBefore = shared->linesDone.load();
    std::vector<double> busyBefore;
    for (auto& w : workers)
        busyBefore.push_back(threadCpuSecondsOf(w));
    CpuTimes serverBefore = cpuTimesOf(serverPid), ownBefore = ownCpuTimes();
    shared->measuring = true;
    auto start = Clock::now();
    runFor(seconds);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    shared->measuring = false;
    CpuTimes serverAfter = cpuTimesOf(serverPid), ownAfter = ownCpuTimes();
    std::vector<double> busy;
    for (size_t i = 0; i < workers.size(); ++i)
        busy.push_back((threadCpuSecondsOf(workers[i]) - busyBefore[i]) / elapsed);
    controllerDone = true;
    watchdog.join();
    uint64_t doneDuring = shared->linesDone.load() % kStalled - doneBefore;
    // Let the lines in flight land, then check every listener.
    bool landed = !stalled && waitFor([&] { return shared->linesDone.load() == sent; }, 30);
    stopReceivers();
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
    const bool ordered = landed && incomplete == 0 && shared->errors == 0 && shared->closed == 0;

    auto pct = [&](double s) { return 100.0 * s / elapsed; };
    double serverUser = pct(serverAfter.user - serverBefore.user);
    double serverSys = pct(serverAfter.system - serverBefore.system);
    double genUser = pct(ownAfter.user - ownBefore.user);
    double genSys = pct(ownAfter.system - ownBefore.system);
    double busiest = *std::max_element(busy.begin(), busy.end());
    double busyMean = 0;
    for (double b : busy)
        busyMean += b / static_cast<double>(busy.size());
    std::string io = irc ? "-" : ioThreads >= 0 ? std::to_string(ioThreads) : "default";
    double p50 = percentile(0.50), p99 = percentile(0.99);

    std::printf("peer %s, listeners %zu%s, senders %u, in flight %u, io_threads %s, %.1f s\n",
                nameOf(peer), listeners, tls ? " over TLS" : "", senders, inFlight, io.c_str(),
                elapsed);
    std::printf("lines completed            %llu (%.0f per second)\n",
                static_cast<unsigned long long>(doneDuring), doneDuring / elapsed);
    std::printf("deliveries per second      %.0f\n", measured / elapsed);
    std::printf("latency p50 / p99          %.2f ms / %.2f ms\n", p50, p99);
    std::printf(
        "every listener every line  %s (%zu incomplete, %llu out of order, %llu dropped%s)\n",
        ordered ? "yes" : "NO", incomplete, static_cast<unsigned long long>(shared->errors.load()),
        static_cast<unsigned long long>(shared->closed.load()), stalled ? ", stalled" : "");
    std::printf("server CPU                 %.0f%% user + %.0f%% system of one core\n", serverUser,
                serverSys);
    std::printf("load generator CPU         %.0f%% user + %.0f%% system of one core\n", genUser,
                genSys);
    std::printf("receiver threads           %u, busy %.0f%% on average, %.0f%% the busiest%s\n",
                threads, 100 * busyMean, 100 * busiest,
                busiest > 0.9 ? " (the load generator is the limit: raise --threads)" : "");
    std::printf("cores                      %u\n", cores);
    std::printf("RESULT peer=%s listeners=%zu senders=%u inflight=%u io_threads=%s threads=%u "
                "seconds=%.1f deliveries_per_s=%.0f lines_per_s=%.0f p50_ms=%.2f p99_ms=%.2f "
                "ordered=%s server_cpu_user_pct=%.0f server_cpu_sys_pct=%.0f "
                "gen_cpu_user_pct=%.0f gen_cpu_sys_pct=%.0f gen_cpu_pct=%.0f "
                "receiver_busy_max_pct=%.0f cores=%u\n",
                nameOf(peer), listeners, senders, inFlight, io.c_str(), threads, elapsed,
                measured / elapsed, doneDuring / elapsed, p50, p99, ordered ? "yes" : "no",
                serverUser, serverSys, genUser, genSys, genUser + genSys, 100 * busiest, cores);
    for (int fd : senderFds)
        ::close(fd);
    for (auto& l : all)
        ::close(l.fd);
    return ordered ? 0 : 1;
}
