/*
 * Supports benchmarks that start a real server process, speak the Hotline protocol to it over
 * loopback and measure latency, CPU time and memory. A run usually goes from a temporary folder
 * and a free port through fork and exec to a probe that connects, after which clients log in and
 * exchange transactions cut from a growing receive buffer. Folders and child processes are kept in
 * one locked list, which a signal thread and exitCleanly both empty, so a benchmark that is cut
 * short leaves nothing behind. The signal thread must be set up before other threads start,
 * because they inherit its blocked signal mask.
 */
#include "BenchSupport.h"
#include "accounts/Account.h"
#include "accounts/UserData.h"
#include "files/FileTree.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/tcp.h>
#include <pthread.h>
#include <random>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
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

// Builds the data first because its length goes into the header twice, at offsets 12 and 16. One
// field (101, "hi") gives 2 + 4 + 2 = 8 data bytes and 28 in all. Field lengths are cut to 16
// bits, so each value must stay below 65536 bytes.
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
    // Writing the id as 32 bits also fills the two bytes before it with zero: 107 becomes 00 00 00
    // 6B, so isReply() reads 0 at offset 1 and type() reads 107 at offset 2.
    put32(t, id);
    put32(t, task);
    put32(t, 0);
    put32(t, static_cast<uint32_t>(data.size()));
    put32(t, static_cast<uint32_t>(data.size()));
    return t + data;
}

namespace {
std::string loginBytes(const std::string& nick, const std::string& login,
                       const std::string& password, bool withAccount) {
    static const char hello[12] = {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
    std::vector<std::pair<uint16_t, std::string>> fields;
    if (withAccount) {
        fields.emplace_back(105, bench::scrambled(login));
        fields.emplace_back(106, bench::scrambled(password));
    }
    fields.emplace_back(102, nick);
    // The explicit length of 2 is needed because the value starts with a zero byte, where a plain
    // C string would end. The bytes 00 80 read back as 128 and 00 97 as 151.
    fields.emplace_back(104, std::string("\0\x80", 2));
    fields.emplace_back(160, std::string("\0\x97", 2));
    // Handshake and login leave in one write, without waiting for the handshake answer, so a
    // caller must read the 8-byte answer before the first transaction.
    return std::string(hello, sizeof hello) + hotlineTransaction(107, 1, fields);
}
} // namespace

namespace bench {

// Applying it twice gives the original back: 'a' (97) becomes 158, and 255 - 158 is 97 again.
std::string scrambled(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return out;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string loginRequest(const std::string& nick) {
    return loginBytes(nick, {}, {}, false);
}

std::string loginRequest(const std::string& nick, const std::string& login,
                         const std::string& password) {
    return loginBytes(nick, login, password, true);
}

// The elements "a" and "bc" give 2 + (3 + 1) + (3 + 2) = 11 bytes. The length is one byte, so a
// name may have at most 255 bytes.
std::string folderPath(const std::vector<std::string>& elements) {
    std::string out;
    put16(out, static_cast<uint16_t>(elements.size()));
    for (const std::string& e : elements) {
        out.append(2, '\0');
        out.push_back(static_cast<char>(e.size()));
        out += e;
    }
    return out;
}

uint16_t logInWorkerAndChatter(HotlineClient& worker, const std::string& workerNick,
                               HotlineClient& chatter, const std::string& password) {
    if (!worker.connected() || !chatter.connected()) {
        std::fprintf(stderr, "connect failed: %s\n", std::strerror(errno));
        return 0;
    }
    uint16_t chatterId = 0;
    // The chatter is logged in only after the worker has succeeded. Since 0 stands for failure,
    // the assignment serves as the test and keeps the id for the return value.
    if (!logInAdmin(worker, workerNick, password) ||
        !(chatterId = logInAdmin(chatter, "chatter", password))) {
        std::fprintf(stderr, "login as admin failed\n");
        return 0;
    }
    return chatterId;
}

bool chatAloneAndBeside(ChatRoundTrips& chat, double seconds, const std::function<bool()>& work,
                        std::vector<double>& alone, std::vector<double>& beside) {
    if (!chat.run(0.3, alone))
        return false;
    // The warm-up's samples are dropped, so that alone holds the timed run only. Whatever the
    // caller had in alone before is dropped with them, while beside is appended to.
    alone.clear();
    bool chatted = chat.run(seconds, alone);
    std::atomic<bool> stop{false}, failed{false};
    std::thread loop([&] {
        // The flag is looked at between calls of work(), so the join below waits for the call in
        // progress. A work() that blocks for long delays the return by as much.
        while (!stop.load(std::memory_order_relaxed))
            if (!work()) {
                failed = true;
                return;
            }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the loop is running
    // The run stands left of the && so that it takes place even when the first one lost a line;
    // the other way round, beside would stay empty.
    chatted = chat.run(seconds, beside) && chatted;
    stop = true;
    loop.join();
    return chatted && !failed;
}

} // namespace bench

namespace {
// utime and stime of /proc/<pid>/stat, in seconds, and the parent id; false once it is gone.
bool readStat(pid_t pid, bench::CpuTimes& times, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The name in brackets may hold spaces: the fields counted from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::vector<std::string> fields;
    // Skips the bracket and the space after it, so fields[0] is the state. For "7 (a b) S 1 ..."
    // the fields start at S, and fields[1] is the parent id 1.
    size_t at = close + 2;
    while (at < line.size() && fields.size() < 13) {
        size_t space = line.find(' ', at);
        // When no space follows, space is npos and the difference is a huge count, which substr
        // cuts down to the rest of the line.
        fields.push_back(line.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    if (fields.size() < 13)
        return false;
    // From the state on: state, ppid, ..., utime is the 12th, stime the 13th.
    parent = static_cast<pid_t>(std::atol(fields[1].c_str()));
    // The kernel counts both times in clock ticks: at 100 ticks a second, a utime of 250 is 2.5 s.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    times.user = std::atof(fields[11].c_str()) / ticks;
    times.system = std::atof(fields[12].c_str()) / ticks;
    return true;
}

double secondsOf(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
} // namespace

namespace bench {

// Adds direct children only, not their own children. A process that is gone counts as 0, so a
// difference of two readings turns negative if it ended in between.
double cpuSecondsOf(pid_t pid, bool withChildren) {
    CpuTimes times;
    pid_t parent = 0;
    if (!readStat(pid, times, parent))
        return 0;
    double seconds = times.user + times.system;
    if (!withChildren)
        return seconds;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* item = ::readdir(proc)) {
            // Entries of /proc that are not numbers, such as "self", turn into 0 here and are
            // passed over by the test below.
            pid_t other = static_cast<pid_t>(std::atol(item->d_name));
            CpuTimes child;
            if (other > 0 && other != pid && readStat(other, child, parent) && parent == pid)
                seconds += child.user + child.system;
        }
        ::closedir(proc);
    }
    return seconds;
}

CpuTimes cpuTimesOf(pid_t pid) {
    CpuTimes times;
    pid_t parent = 0;
    readStat(pid, times, parent);
    return times;
}

CpuTimes ownCpuTimes() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return {secondsOf(use.ru_utime), secondsOf(use.ru_stime)};
}

int openDescriptors(pid_t pid) {
    return static_cast<int>(itemCount("/proc/" + std::to_string(pid) + "/fd"));
}

namespace {
std::mutex gCleanUpLock;
std::vector<std::pair<std::string, pid_t>> gCleanUp;

// Kills and reaps each process before removing its folder, since a live one could still write
// files there. The list is emptied under the same lock, so a second call finds nothing to do.
void cleanUpNow() {
    std::lock_guard lock(gCleanUpLock);
    for (const auto& [folder, pid] : gCleanUp) {
        // Folders without a process are listed with -1, and kill(-1) would signal every process
        // the user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    gCleanUp.clear();
}
} // namespace

void cleanUpOnSignal() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The thread starts after the mask is set and inherits it, as sigwait needs the signals
    // blocked. It takes the set by value because it is detached and outlives this call. SIGINT (2)
    // ends the program with status 130.
    std::thread([set] {
        int got = 0;
        ::sigwait(&set, &got);
        std::fprintf(stderr, "stopped by signal %d\n", got);
        cleanUpNow();
        _exit(128 + got); // the other threads still run: no destructors
    }).detach();
}

// std::exit does not unwind the stack, so destructors of local objects such as ServerUnderTest do
// not run; the list does their work instead.
void exitCleanly(int status) {
    cleanUpNow();
    std::exit(status);
}

// The signal mask survives both fork and exec. Without this call, a started program would begin
// with SIGTERM blocked and might never react to the one stopProcess sends.
void unblockSignals() {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void cleanUpLater(const std::string& folder, pid_t pid) {
    std::lock_guard lock(gCleanUpLock);
    // A folder has one entry at a time. When startOnFreePort retries in the same folder, the new
    // process id replaces that of the attempt before.
    std::erase_if(gCleanUp, [&](const auto& entry) { return entry.first == folder; });
    gCleanUp.emplace_back(folder, pid);
}

void cleanedUp(const std::string& folder) {
    std::lock_guard lock(gCleanUpLock);
    std::erase_if(gCleanUp, [&](const auto& entry) { return entry.first == folder; });
}

namespace {
void writeAccount(const std::string& users, const std::string& login,
                  std::initializer_list<unsigned> bits) {
    Account account;
    account.login = login;
    account.name = login;
    for (unsigned b : bits)
        account.access.set(b);
    std::filesystem::create_directories(users + "/" + login);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a server can be started on it.
    std::ofstream(users + "/" + login + "/UserData", std::ios::binary) << encodeUserData(account);
}
} // namespace

ChatAccounts::ChatAccounts() : mFolder(temporaryFolder("varnel-bench-users")) {
    // Send chat, cannot be disconnected, any name; read chat, any name.
    writeAccount(mFolder + "/Users", "sender", {10, 23, 26});
    writeAccount(mFolder + "/Users", "listener", {9, 26});
    // Listed without a process, so the folder is removed even when the program ends by a signal or
    // exitCleanly and the destructor does not run.
    cleanUpLater(mFolder);
}

ChatAccounts::~ChatAccounts() {
    cleanedUp(mFolder);
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
}

std::string ChatAccounts::profileLine() const {
    return "account_dir_path=" + mFolder + "/Users/\n";
}

double threadCpuSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_THREAD, &use);
    return secondsOf(use.ru_utime) + secondsOf(use.ru_stime);
}

// Reads the CPU clock of the thread through its native handle, so it must be called before the
// thread is joined or detached. A clock that cannot be read gives 0.
double threadCpuSecondsOf(std::thread& thread) {
    clockid_t clock;
    timespec ts{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Figures figuresOf(std::vector<double> samples) {
    Figures f;
    f.count = samples.size();
    if (samples.empty())
        return f;
    std::sort(samples.begin(), samples.end());
    // Picks an existing sample and does not interpolate. With 10 samples the median is index 5,
    // the sixth smallest, while p90 and p99 both land on index 9, the same as max. The min keeps
    // the index inside the list.
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    f.median = at(0.5);
    f.p90 = at(0.9);
    f.p99 = at(0.99);
    f.max = samples.back();
    return f;
}

// Fields of other lengths are ignored. If the wanted id occurs more than once, the last one of a
// fitting length wins.
uint32_t Transaction::intField(uint16_t wanted) const {
    uint32_t value = 0;
    forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
        if (id == wanted && length == 4)
            value = be32(p);
        else if (id == wanted && length == 2)
            value = be16(p);
    });
    return value;
}

HotlineClient::HotlineClient(uint16_t port, uint32_t sourceAddress)
    : mFd(connectLoopback(port, sourceAddress)), mSource(sourceAddress) {
    if (mFd < 0)
        return;
    timeval limit{5, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int size = 1 << 20;
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

HotlineClient::~HotlineClient() {
    if (mFd >= 0)
        ::close(mFd);
}

bool HotlineClient::send(const std::string& bytes) {
    // A short write counts as a failure, because the stream would then hold half a transaction.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE.
    return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// The transaction points into mBuffer, so its bytes are released only at the start of the next
// call through mConsumed. With 50 bytes waiting and a data size of 10, 30 are handed out, and the
// next call starts with the 20 left over.
bool HotlineClient::next(Transaction& t) {
    mHead += mConsumed;
    mConsumed = 0;
    while (true) {
        size_t have = mTail - mHead;
        if (have >= 20) {
            // Worked out anew on each pass, since reserve() and fill() may move or reallocate the
            // buffer and leave an older pointer dangling.
            const auto* h = mBuffer.data() + mHead;
            uint32_t size = be32(h + 16);
            if (have >= 20 + size) {
                t.header = h;
                t.dataSize = size;
                mConsumed = 20 + size;
                return true;
            }
            reserve(20 + size);
        } else {
            reserve(20);
        }
        if (!fill())
            return false;
    }
}

// Advances mHead directly and takes no account of mConsumed, so it belongs before the first
// next().
bool HotlineClient::handshakeReply() {
    while (mTail - mHead < 8)
        if (!fill())
            return false;
    const uint8_t* p = mBuffer.data() + mHead;
    mHead += 8;
    return std::memcmp(p, "TRTP", 4) == 0 && be32(p + 4) == 0;
}

// The transactions passed by are lost to the caller, chat lines included. A steady stream of them
// keeps it reading, since the five-second limit applies to each read and not to the whole wait.
bool HotlineClient::replyTo(uint32_t task, Transaction& t) {
    while (next(t))
        if (t.isReply() && t.task() == task)
            return true;
    return false;
}

// Moves the unread bytes to the front when the space behind them is too small or more than half
// the buffer is used up, and grows only if that is not enough. With a buffer of 1,048,576 bytes, a
// head at 600,000 triggers the move. Doubling keeps repeated growth rare.
void HotlineClient::reserve(size_t need) {
    if (mHead > 0 && (mHead + need > mBuffer.size() || mHead > mBuffer.size() / 2)) {
        std::memmove(mBuffer.data(), mBuffer.data() + mHead, mTail - mHead);
        mTail -= mHead;
        mHead = 0;
    }
    if (mHead + need > mBuffer.size())
        mBuffer.resize(std::max(mHead + need, mBuffer.size() * 2));
}

bool HotlineClient::fill() {
    // There must be room for at least one byte: recv with a length of 0 returns 0, which would
    // look like a closed connection.
    if (mTail == mBuffer.size())
        mBuffer.resize(mBuffer.size() * 2);
    ssize_t r = ::recv(mFd, mBuffer.data() + mTail, mBuffer.size() - mTail, 0);
    if (r <= 0)
        return false;
    mTail += static_cast<size_t>(r);
    return true;
}

// Uses tasks 1 and 2 for the login and the user list. The nick must be unique on the server: with
// two equal ones, the id of the last in the list is returned. A nick missing from the list gives
// 0.
uint16_t logInAdmin(HotlineClient& c, const std::string& nick, const std::string& password) {
    Transaction t;
    if (!c.send(loginRequest(nick, "admin", password)) || !c.handshakeReply() || !c.replyTo(1, t) ||
        t.error() != 0)
        return 0;
    // Our own id: the 301 announcing us reaches only the others, so ask for the user list.
    if (!c.send(hotlineTransaction(300, 2, {})) || !c.replyTo(2, t))
        return 0;
    uint16_t id = 0;
    t.forEachField([&](uint16_t field, const uint8_t* p, uint16_t length) {
        // User entry: id, icon, flags, name length, name.
        if (field == 300 && length >= 8 &&
            std::string_view(reinterpret_cast<const char*>(p + 8), be16(p + 6)) == nick)
            id = be16(p);
    });
    return id;
}

ChatRoundTrips::ChatRoundTrips(HotlineClient& client, uint16_t userId, double meanGapMs)
    : mClient(client), mUserId(userId), mMeanGapMs(meanGapMs) {}

// Two threads share the client: this one sends at the random moments, the reader receives and
// fills out. Nothing else may read from the client or touch out until the join.
bool ChatRoundTrips::run(double seconds, std::vector<double>& out, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    const std::string prefix = "round trip ";
    // Each run gets the next seed, so successive runs differ, while a repeat of the whole program
    // draws the same gaps.
    std::mt19937 random(mSeed++);
    std::exponential_distribution<double> gap(1.0 / mMeanGapMs);
    // Sequence numbers go on across runs. After a run that ended at 40, first is 41, and a late
    // line of the earlier run is not counted.
    uint64_t first = mSequence + 1;
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> sending{true}, broken{false};
    std::thread reader([&] {
        Transaction t;
        while (!broken && (sending || received < sent)) {
            if (!mClient.next(t)) {
                broken = true;
                return;
            }
            if (t.type() != 106 || t.isReply())
                continue;
            uint16_t from = 0;
            uint64_t seq = 0;
            t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
                std::string_view text(reinterpret_cast<const char*>(p), length);
                if (id == 103 && length == 2)
                    from = be16(p);
                // The server may put text such as the nick before the line, so the marker is
                // searched for from the end: "round trip 42" yields 42. A line without it leaves
                // seq at 0, which is below first and therefore skipped.
                if (size_t at = text.rfind(prefix); id == 101 && at != text.npos)
                    seq = std::strtoull(std::string(text.substr(at + prefix.size())).c_str(),
                                        nullptr, 10);
            });
            if (from != mUserId || seq < first)
                continue;
            // The send time is found by number in a ring of 65536 slots, where 1 and 65537 share
            // slot 1. A time stays correct as long as fewer than 65536 lines are on their way.
            int64_t at = mSentAt[seq % mSentAt.size()].load(std::memory_order_acquire);
            out.push_back(static_cast<double>(nowNs() - at) / 1e6);
            received++;
        }
    });
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    while (!broken && !(stop && stop->load(std::memory_order_relaxed))) {
        // The schedule advances from the planned moment, not from the actual send. After a slow
        // send the next lines follow at once, so a delay does not thin out the load.
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(gap(random)));
        if (next >= end)
            break;
        std::this_thread::sleep_until(next);
        uint64_t seq = ++mSequence;
        std::string line = hotlineTransaction(105, static_cast<uint32_t>(seq),
                                              {{101, prefix + std::to_string(seq)}});
        // Stored before the send, because the line may be back in the reader before send()
        // returns.
        mSentAt[seq % mSentAt.size()].store(nowNs(), std::memory_order_release);
        if (!mClient.send(line))
            broken = true;
        sent++;
    }
    sending = false;
    reader.join(); // every line back, or a read that timed out
    return !broken && received == sent;
}

} // namespace bench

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

// Binding port 0 lets the kernel choose, and getsockname tells which one it was. The socket is
// closed again, so the port is not reserved for the caller.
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

namespace {
// Without SO_REUSEADDR, a port whose old connections are still in TIME_WAIT also counts as taken.
bool bindable(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}
} // namespace

uint16_t freePorts(unsigned count) {
    // Below the range the kernel hands out to connecting sockets, where the thousands of
    // clients of a benchmark (and of another one beside it) cannot take one of them.
    unsigned low = 32768;
    // If the file cannot be opened, low keeps the 32768 set above.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 200 && low > 10000 + count; ++attempt) {
        // With low 32768 and count 3, base runs from 10000 to 32764, so the last port is at most
        // 32766. The loop condition keeps the divisor above zero.
        auto base = static_cast<uint16_t>(10000 + random() % (low - 10000 - count));
        bool all = true;
        for (unsigned i = 0; i < count && all; ++i)
            all = bindable(static_cast<uint16_t>(base + i));
        if (all)
            return base;
    }
    return freePort();
}

int listenLoopback(uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // The port in sa is still 0, so the kernel picks one at bind. The caller's port is written
    // only after all three calls have succeeded.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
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
    // Without TCP_NODELAY, small writes could be held back until earlier data is acknowledged, and
    // that wait would show up in the round-trip times.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

namespace bench {

// Names are compared with their dashes, exactly as listed in known. When an option is given twice,
// the last value wins.
Options::Options(int argc, char** argv, std::initializer_list<const char*> known) {
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return name == k; }) ==
                known.end() ||
            i + 1 >= argc) {
            std::fprintf(stderr, "%s: unknown option or no value: %s\noptions:", argv[0],
                         name.c_str());
            for (const char* k : known)
                std::fprintf(stderr, " %s", k);
            std::fprintf(stderr, "\n");
            std::exit(2);
        }
        mValues[name] = argv[i + 1];
    }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
    auto it = mValues.find(name);
    return it == mValues.end() ? fallback : it->second;
}

double Options::number(const std::string& name, double fallback) const {
    auto it = mValues.find(name);
    return it == mValues.end() ? fallback : std::atof(it->second.c_str());
}

std::string temporaryFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the six X in place, so the string's own buffer is passed and folder then
    // holds the real name.
    if (!::mkdtemp(folder.data())) {
        std::fprintf(stderr, "cannot make a folder in %s\n", tmp && *tmp ? tmp : "/tmp");
        exitCleanly(1);
    }
    return folder;
}

pid_t startOnFreePort(const std::string& folder, uint16_t& port,
                      const std::function<void(uint16_t)>& configure,
                      const std::function<void()>& exec, unsigned ports) {
    // A port found free can be taken by someone else before the server binds it: try again on
    // another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePorts(ports);
        // Runs before the fork, so the configuration for this port is complete when the child
        // starts. It is called again for each further attempt and must overwrite what the last one
        // wrote.
        configure(port);
        pid_t pid = ::fork();
        // The kernel ties the parent-death signal to the thread that forked, not to the whole
        // process. Call this from a thread that lives as long as the server is needed.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives a benchmark that crashed
            unblockSignals();
            if (::chdir(folder.c_str()) == 0)
                exec();
            // Reached when chdir or exec failed. _exit skips the parent's exit handlers and
            // buffered output, which the child holds as copies.
            _exit(127);
        }
        cleanUpLater(folder, pid);
        // The probe comes from an address of its own, apart from the benchmark's clients.
        for (int i = 0; i < 1000; ++i) {
            int probe = connectLoopback(port, 0x7F0000FE);
            if (probe >= 0) {
                ::close(probe);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return pid;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                // Marks the process as already reaped, so that the kill below the loop does not
                // hit an id the system may have given to another process.
                pid = -1;
                break; // it ended (a port in use, a bad configuration): next port
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    return -1;
}

// The process must be a child of this program, since its end is noticed through waitpid, which
// also reaps it.
void stopProcess(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace bench

ServerUnderTest::ServerUnderTest(const std::string& program, const std::string& profileLines) {
    char resolved[PATH_MAX];
    // The child changes into the temporary folder before exec, so a relative program path has to
    // be made absolute here.
    if (!::realpath(program.c_str(), resolved)) {
        std::fprintf(stderr, "no server program at %s\n", program.c_str());
        bench::exitCleanly(1);
    }
    mFolder = bench::temporaryFolder("varnel-bench");
    for (const char* sub : {"/data", "/files", "/log"})
        ::mkdir((mFolder + sub).c_str(), 0755);
    mPid = bench::startOnFreePort(
        mFolder, mPort,
        [&](uint16_t port) {
            std::ofstream(mFolder + "/data/varnel.ini")
                << "[ServerConfig]\nport=" << port << "\nadmin_password=" << kAdminPassword << "\n"
                << profileLines;
        },
        [&] {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(resolved, resolved, static_cast<char*>(nullptr));
        },
        3); // transfers on port + 1, the web pages on port + 2
    if (mPid > 0)
        return;
    std::fprintf(stderr, "the server did not start; its error log:\n");
    std::ifstream log(mFolder + "/log/error.log");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    bench::exitCleanly(1);
}

ServerUnderTest::~ServerUnderTest() {
    // Taken off the list before the process is reaped, so a signal arriving afterwards cannot kill
    // a reused process id.
    bench::cleanedUp(mFolder);
    bench::stopProcess(mPid);
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
}
