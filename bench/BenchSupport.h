#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// Small pieces shared by the benchmark programs.

// Raises the descriptor limit to its hard maximum and returns it.
unsigned long raiseDescriptorLimit();
// The resident memory of a process in KiB (VmRSS), or -1.
long residentKiB(pid_t pid);
// A loopback port that is free now.
uint16_t freePort();
// The first of count consecutive loopback ports that are free now, below the ports the kernel
// gives connecting sockets.
uint16_t freePorts(unsigned count);
// A blocking connection to 127.0.0.1:port from the given source address (host order; 0 = any),
// with TCP_NODELAY; -1 on failure.
int connectLoopback(uint16_t port, uint32_t sourceAddress = 0);
// A listener on 127.0.0.1 at a port the kernel picks (stored in port); -1 on failure. The
// backlog is capped by the kernel (SOMAXCONN).
int listenLoopback(uint16_t& port, int backlog = 4096);

// Big-endian reads, and one Hotline transaction built from (field id, bytes) pairs.
uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);
std::string hotlineTransaction(uint16_t id, uint32_t task,
                               const std::vector<std::pair<uint16_t, std::string>>& fields);
namespace bench {

// Nanoseconds on the steady clock, for time stamps shared between threads.
int64_t nowNs();

// Each byte turned into 255 minus itself, as logins and passwords travel.
std::string scrambled(const std::string& s);
// The 12-byte handshake and a login (107, task 1) under nick with icon 128 and version 151: as
// a guest, or with an account's login and password.
std::string loginRequest(const std::string& nick);
std::string loginRequest(const std::string& nick, const std::string& login,
                         const std::string& password);
// A folder path (field 202): element count, then per element two zero bytes, a length byte and
// the name.
std::string folderPath(const std::vector<std::string>& elements);

// CPU seconds (user + system) of a process, all its threads; with its children too (their
// processes found by parent id, while they run). And of the calling thread.
double cpuSecondsOf(pid_t pid, bool withChildren = false);
double threadCpuSeconds();
// CPU seconds of another thread of this process.
double threadCpuSecondsOf(std::thread& thread);
// User and system CPU seconds of a process apart, all its threads.
struct CpuTimes {
    double user = 0, system = 0;
};
CpuTimes cpuTimesOf(pid_t pid);
// User and system CPU seconds of the calling process, all its threads.
CpuTimes ownCpuTimes();
// The number of open descriptors of a process, or 0 once it is gone.
int openDescriptors(pid_t pid);

// Ends the program cleanly on SIGINT, SIGTERM and SIGHUP: every process still in the list
// killed, every folder in it removed. Call before the first thread starts (the signals are
// blocked in all threads and taken by one of its own).
void cleanUpOnSignal();
// In a child about to start another program: the signals taken again as usual.
void unblockSignals();
// Kills the processes and removes the folders of the list, and ends the program.
[[noreturn]] void exitCleanly(int status);
// Adds a temporary folder and the process working in it (or -1) to the list, or takes it off.
void cleanUpLater(const std::string& folder, pid_t pid = -1);
void cleanedUp(const std::string& folder);

// The "--name value" pairs of a benchmark's command line.
class Options {
public:
    // Exits with a message on a name not among known, or one without a value.
    Options(int argc, char** argv, std::initializer_list<const char*> known);
    std::string text(const std::string& name, const std::string& fallback) const;
    double number(const std::string& name, double fallback) const;
    bool has(const std::string& name) const { return mValues.count(name) != 0; }

private:
    std::map<std::string, std::string> mValues;
};

// A new folder under $TMPDIR (or /tmp) named prefix-XXXXXX; exits the benchmark when it cannot.
std::string temporaryFolder(const std::string& prefix);
// Starts a server in folder on a free loopback port: configure(port) writes its configuration,
// exec() starts the program in a child working in folder. Waits until the port accepts
// connections, and tries another port when it does not (up to five); the process id, or -1.
// With ports > 1 the server uses as many ports from its own on, all of them free.
// The process and folder are put on the list of cleanUpLater.
pid_t startOnFreePort(const std::string& folder, uint16_t& port,
                      const std::function<void(uint16_t)>& configure,
                      const std::function<void()>& exec, unsigned ports = 1);
// SIGTERM, up to 5 s for it to end, then SIGKILL.
void stopProcess(pid_t pid);

// A temporary folder of accounts for chat benchmarks, made before the server first starts (so
// it makes no default accounts): "sender" may send chat, cannot be disconnected (so the flood
// rule leaves it alone) and may use any name; "listener" only reads the chat under any name.
class ChatAccounts {
public:
    ChatAccounts();
    ~ChatAccounts();
    ChatAccounts(const ChatAccounts&) = delete;
    ChatAccounts& operator=(const ChatAccounts&) = delete;
    // The profile line that points a server at them.
    std::string profileLine() const;

private:
    std::string mFolder;
};

// Median, p90, p99 and max of a list of samples.
struct Figures {
    size_t count = 0;
    double median = 0, p90 = 0, p99 = 0, max = 0;
};
Figures figuresOf(std::vector<double> samples);

// One transaction as it arrived: the 20-byte header and its data.
struct Transaction {
    const uint8_t* header = nullptr;
    uint32_t dataSize = 0;

    bool isReply() const { return header[1] == 1; }
    uint16_t type() const { return be16(header + 2); }
    uint32_t task() const { return be32(header + 4); }
    uint32_t error() const { return be32(header + 8); }
    const uint8_t* data() const { return header + 20; }

    // Calls f(id, bytes, length) for every field, while they lie within the data.
    template <class F> void forEachField(F f) const {
        if (dataSize < 2)
            return;
        const uint8_t* p = data() + 2;
        const uint8_t* end = data() + dataSize;
        for (uint16_t i = 0, n = be16(data()); i < n && p + 4 <= end; ++i) {
            uint16_t id = be16(p), length = be16(p + 2);
            if (p + 4 + length > end)
                return;
            f(id, p + 4, length);
            p += 4 + length;
        }
    }
    // The value of an integer field (2 or 4 bytes), or 0.
    uint32_t intField(uint16_t id) const;
};

// Cuts the whole transactions off the front of what a non-blocking connection has received so
// far, after the server's 8-byte handshake answer (skipped once, handshaken then set), and
// passes each to f; a partial one stays in pending for the next call.
template <class F> void cutTransactions(std::string& pending, bool& handshaken, F f) {
    size_t pos = 0;
    if (!handshaken) {
        if (pending.size() < 8)
            return;
        handshaken = true;
        pos = 8;
    }
    while (pending.size() - pos >= 20) {
        Transaction t;
        t.header = reinterpret_cast<const uint8_t*>(pending.data() + pos);
        t.dataSize = be32(t.header + 16);
        if (pending.size() - pos < 20 + t.dataSize)
            break;
        f(t);
        pos += 20 + t.dataSize;
    }
    pending.erase(0, pos);
}

// A blocking connection to the server that cuts its inbound stream into transactions. Every
// read waits at most five seconds, so a server that stops answering ends the benchmark instead
// of hanging it.
class HotlineClient {
public:
    explicit HotlineClient(uint16_t port, uint32_t sourceAddress = 0);
    ~HotlineClient();
    HotlineClient(const HotlineClient&) = delete;
    HotlineClient& operator=(const HotlineClient&) = delete;

    bool connected() const { return mFd >= 0; }
    uint32_t sourceAddress() const { return mSource; }
    bool send(const std::string& bytes);
    // The next whole transaction; it stays valid until the next call. False on a closed
    // connection or a timeout.
    bool next(Transaction& t);
    // The server's 8-byte answer to the handshake.
    bool handshakeReply();
    // Reads until the reply to task arrives, passing every other transaction by.
    bool replyTo(uint32_t task, Transaction& t);

private:
    void reserve(size_t need); // room for at least need bytes from mHead on
    bool fill();

    int mFd;
    uint32_t mSource;
    std::vector<uint8_t> mBuffer = std::vector<uint8_t>(1 << 20);
    size_t mHead = 0, mTail = 0, mConsumed = 0;
};

// Logs in as the administrator under nick (handshake, 107, then a user list to learn our own
// id); the user id, or 0 on failure.
uint16_t logInAdmin(HotlineClient& c, const std::string& nick, const std::string& password);

// Logs two fresh connections in as the administrator: one that does the work being measured,
// and the chatter whose round trips are timed beside it. The chatter's user id, or 0 after a
// message on standard error.
uint16_t logInWorkerAndChatter(HotlineClient& worker, const std::string& workerNick,
                               HotlineClient& chatter, const std::string& password);

// Public chat (105) sent by one logged-in client at random moments (exponential gaps of the
// given mean, each line whether or not the previous one is back), each of its own lines timed
// until it comes back as 106. A line that waited for its predecessor would be sent just after
// a long piece of work ended and wait for the whole next one, every time.
class ChatRoundTrips {
public:
    ChatRoundTrips(HotlineClient& client, uint16_t userId, double meanGapMs);
    // Sends for `seconds`, or until stop is set; appends every round trip (ms) to out. False
    // when a line did not come back.
    bool run(double seconds, std::vector<double>& out, const std::atomic<bool>* stop = nullptr);

private:
    HotlineClient& mClient;
    uint16_t mUserId;
    double mMeanGapMs;
    uint64_t mSequence = 0;
    uint32_t mSeed = 12345;
    std::vector<std::atomic<int64_t>> mSentAt = std::vector<std::atomic<int64_t>>(1 << 16);
};

// The chat round trip for `seconds` with nothing else going on (after 0.3 s of warm-up), into
// alone, then for `seconds` while work() is called back to back on a thread of its own, into
// beside. False when a chat line did not come back or work() returned false.
bool chatAloneAndBeside(ChatRoundTrips& chat, double seconds, const std::function<bool()>& work,
                        std::vector<double>& alone, std::vector<double>& beside);

} // namespace bench

// A varnel-server process in a fresh temporary working folder on a free port.
class ServerUnderTest {
public:
    // The admin account's password in the profile it writes (a first start would otherwise
    // draw a random one).
    static constexpr const char* kAdminPassword = "qorvu";

    // Starts program with profileLines appended to "[ServerConfig]\nport=...\n" and the admin
    // password in a folder under $TMPDIR (or /tmp); waits until it accepts connections. Exits
    // the benchmark when it cannot start.
    ServerUnderTest(const std::string& program, const std::string& profileLines);
    // SIGTERM, wait, and the folder removed.
    ~ServerUnderTest();
    ServerUnderTest(const ServerUnderTest&) = delete;
    ServerUnderTest& operator=(const ServerUnderTest&) = delete;

    pid_t pid() const { return mPid; }
    uint16_t port() const { return mPort; }
    const std::string& folder() const { return mFolder; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
    std::string mFolder;
};
