// File transfers on a real server, side by side with a peer doing the same work the plainest
// way. One file of --size-mib (1 GiB by default) is made once in the server's files/ folder,
// written to disk and read back, so it sits in the page cache. Then each case runs once untimed
// (memory touched for the first time is slow on a virtual machine) and --runs times, the server
// and its peer in turn:
//   1. downloads: 1 and --streams clients (each logged in, from an address of its own) ask for
//      the file (202), connect to the port + 1 and read the header and every byte; beside it
//      nginx (sendfile on, tcp_nopush on, as many workers as cores) serves the same file to as
//      many HTTP clients (one GET per connection, read to the end);
//   2. uploads: 1 and --streams clients upload the file (203) into files/Uploads; beside it a
//      plain receiver in this program (accept, recv 1 MiB at a time, write(2) to a file in the
//      same folder). The uploaded files are checked, deleted, and the disk synced after each run;
//   3. the public chat round trip of one more client, sent at random moments (exponential gaps,
//      mean --chat-gap ms) while the --streams downloads run, and for one second with nobody
//      transferring.
// Every stream has its own thread and a 1 MiB buffer. One word in every 4 KiB of a download is
// checked (the file holds its own offsets). The rate is the data bytes of all streams over the time
// from the first request to the last byte of the last stream; the median of the runs counts.
//
//   transfer_bench [--server build/varnel-server] [--nginx PATH] [--size-mib 1024] [--runs 3]
//                  [--streams 8] [--chat-gap 2] [--only download|upload]
//
// Without nginx (apt-get install nginx-light) the nginx column is skipped and said so. The
// server's working folder is made under $TMPDIR (default /tmp): uploads go to that disk.
#include "BenchSupport.h"
#include "NginxPeer.h"

#include <algorithm>
#include <arpa/inet.h>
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
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 1 << 20;       // every stream's receive and send piece
constexpr uint64_t kCheckStride = 4096;       // one checked word per page of data
constexpr uint32_t kClientBase = 0x7F00000B;  // 127.0.0.11, .12, ...: one address per stream
constexpr uint32_t kChatAddress = 0x7F00001E; // 127.0.0.30
const std::string kFileName = "transfer.bin";
const std::string kUploadFolder = "Uploads";

// The 8 bytes of the file at offset o (a multiple of 8): the offset itself, scrambled a little.
uint64_t patternWord(uint64_t offset) {
    return offset ^ 0x7661726E656C2121ull;
}

std::string be32Bytes(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

std::string be16Bytes(uint16_t v) {
    const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 2);
}

// The flattened file an upload sends before the data fork: 130 bytes + the name.
std::string flattenedHeader(const std::string& name, uint32_t dataSize) {
    std::string h = "FILP" + be16Bytes(1) + std::string(16, '\0') + be16Bytes(2);
    h += "INFO" + be32Bytes(0) + be32Bytes(0) + be32Bytes(74 + static_cast<uint32_t>(name.size()));
    h += "AMACBINA????" + be32Bytes(0) + be32Bytes(0x100) + std::string(32 + 16, '\0');
    h += be16Bytes(0) + be16Bytes(static_cast<uint16_t>(name.size())) + name + be16Bytes(0);
    h += "DATA" + be32Bytes(0) + be32Bytes(0) + be32Bytes(dataSize);
    return h;
}

size_t headerSize(const std::string& name) {
    return 130 + name.size();
}

// The data of one stream as it passes: its position, and one word per 4 KiB compared with what
// the file holds there.
class PatternCheck {
public:
    void feed(const uint8_t* p, size_t n) {
        uint64_t end = mPosition + n;
        for (uint64_t at = (mPosition + kCheckStride - 1) / kCheckStride * kCheckStride;
             at + 8 <= end; at += kCheckStride) {
            uint64_t word;
            std::memcpy(&word, p + (at - mPosition), 8);
            ++mChecked;
            if (word != patternWord(at))
                ++mWrong;
        }
        mPosition = end;
    }
    uint64_t position() const { return mPosition; }
    uint64_t checked() const { return mChecked; }
    uint64_t wrong() const { return mWrong; }

private:
    uint64_t mPosition = 0, mChecked = 0, mWrong = 0;
};

bool sendAll(int fd, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops until the peer closes: the end of an upload as the sender sees it.
bool waitForClose(int fd) {
    uint8_t scratch[4096];
    while (true) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A transfer connection from the stream's own address; reads and writes give up after 30 s.
int connectTransfer(uint16_t port, uint32_t source) {
    int fd = connectLoopback(port, source);
    if (fd < 0)
        return -1;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// What one stream needs: its logged-in control connection (none for the peers), its address, its
// buffer, and why it failed.
struct Stream {
    std::unique_ptr<HotlineClient> control;
    uint32_t source = 0;
    uint32_t task = 100;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize);
    std::string error;
    uint64_t checked = 0;

    bool fail(const std::string& why) {
        error = why;
        return false;
    }
    // Receives the data fork (length bytes), checking it as it passes; check may hold some
    // already.
    bool receiveData(int fd, uint64_t length, PatternCheck& check) {
        while (check.position() < length) {
            size_t want =
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - check.position()));
            ssize_t n = ::recv(fd, buffer.data(), want, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail("the stream ended at byte " + std::to_string(check.position()) +
                            " of the data: " + (n == 0 ? "closed" : std::strerror(errno)));
            check.feed(buffer.data(), static_cast<size_t>(n));
        }
        checked += check.checked();
        if (check.wrong() != 0)
            return fail(std::to_string(check.wrong()) + " checked words wrong");
        return true;
    }
    // A request on the control connection and its reply, without error.
    bool ask(uint16_t type, const std::vector<std::pair<uint16_t, std::string>>& fields,
             Transaction& reply) {
        uint32_t t = ++task;
        if (!control->send(hotlineTransaction(type, t, fields)) || !control->replyTo(t, reply))
            return fail("no reply to " + std::to_string(type));
        if (reply.error() != 0)
            return fail("error reply to " + std::to_string(type));
        return true;
    }
};

// Downloads the file through the server: 202, then header and data on port + 1.
bool serverDownload(Stream& s, uint16_t port, uint64_t fileSize) {
    Transaction reply;
    if (!s.ask(202, {{201, kFileName}}, reply))
        return false;
    uint32_t reference = reply.intField(107), size = reply.intField(108);
    const size_t header = headerSize(kFileName);
    if (size != header + fileSize)
        return s.fail("transfer size " + std::to_string(size) + ", not header + file");
    int fd = connectTransfer(static_cast<uint16_t>(port + 1), s.source);
    if (fd < 0)
        return s.fail("no transfer connection");
    std::string hello = "HTXF" + be32Bytes(reference) + be32Bytes(0) + be32Bytes(0);
    bool ok = sendAll(fd, hello.data(), hello.size());
    size_t got = 0;
    while (ok && got < header) {
        ssize_t n = ::recv(fd, s.buffer.data() + got, header - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok || std::memcmp(s.buffer.data(), "FILP", 4) != 0 ||
        be32(s.buffer.data() + header - 4) != fileSize) {
        ::close(fd);
        return s.fail("no flattened file header");
    }
    PatternCheck check;
    ok = s.receiveData(fd, fileSize, check);
    ::close(fd);
    return ok;
}

// Downloads the file from nginx: one GET on a connection of its own, read to the end.
bool nginxDownload(Stream& s, uint16_t port, uint64_t fileSize) {
    int fd = connectTransfer(port, s.source);
    if (fd < 0)
        return s.fail("no connection to nginx");
    std::string request =
        "GET /" + kFileName + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool ok = sendAll(fd, request.data(), request.size());
    // The response header, and whatever data came with it.
    size_t got = 0, headerEnd = std::string::npos;
    while (ok && headerEnd == std::string::npos && got < 65536) {
        ssize_t n = ::recv(fd, s.buffer.data() + got, s.buffer.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
        std::string_view seen(reinterpret_cast<const char*>(s.buffer.data()), got);
        if (size_t at = seen.find("\r\n\r\n"); at != seen.npos)
            headerEnd = at + 4;
    }
    std::string head(reinterpret_cast<const char*>(s.buffer.data()), std::min(got, headerEnd));
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = head.find("\r\ncontent-length:");
    if (!ok || headerEnd == std::string::npos || head.rfind("http/1.1 200", 0) != 0 ||
        length == std::string::npos ||
        std::strtoull(head.c_str() + length + 17, nullptr, 10) != fileSize) {
        ::close(fd);
        return s.fail("no 200 response with the file's length");
    }
    PatternCheck check;
    check.feed(s.buffer.data() + headerEnd, got - headerEnd);
    ok = s.receiveData(fd, fileSize, check);
    ::close(fd);
    return ok;
}

// Sends the flattened file (header, then the data from the mapped file) and waits until the
// receiver has it all and closes.
bool sendFile(Stream& s, int fd, const std::string& prefix, const uint8_t* data, uint64_t size,
              bool halfClose) {
    bool ok = sendAll(fd, prefix.data(), prefix.size());
    for (uint64_t at = 0; ok && at < size; at += kBufferSize)
        ok =
            sendAll(fd, data + at, static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - at)));
    if (ok && halfClose)
        ::shutdown(fd, SHUT_WR);
    ok = ok && waitForClose(fd);
    ::close(fd);
    return ok || s.fail("the upload stream broke");
}

// Uploads the file as name into files/Uploads through the server: 203, then port + 1.
bool serverUpload(Stream& s, uint16_t port, const std::string& name, const uint8_t* data,
                  uint64_t size) {
    const std::string header = flattenedHeader(name, static_cast<uint32_t>(size));
    const uint32_t total = static_cast<uint32_t>(header.size() + size);
    Transaction reply;
    if (!s.ask(203, {{201, name}, {202, folderPath({kUploadFolder})}, {108, be32Bytes(total)}},
               reply))
        return false;
    uint32_t reference = reply.intField(107);
    int fd = connectTransfer(static_cast<uint16_t>(port + 1), s.source);
    if (fd < 0)
        return s.fail("no transfer connection");
    std::string hello = "HTXF" + be32Bytes(reference) + be32Bytes(total) + be32Bytes(0);
    return sendFile(s, fd, hello + header, data, size, false);
}

// The plain way to take an upload: accept, recv 1 MiB at a time, write(2) what came, close at
// the end of the stream. One thread per connection; files plain-N.bin in the folder.
class PlainReceiver {
public:
    explicit PlainReceiver(std::string folder) : mFolder(std::move(folder)) {
        mListener = listenLoopback(mPort);
        if (mListener < 0)
            return;
        mAcceptor = std::thread([this] { acceptLoop(); });
    }
    ~PlainReceiver() {
        if (mListener >= 0) {
            ::shutdown(mListener, SHUT_RDWR); // accept returns
            mAcceptor.join();
            ::close(mListener);
        }
        std::scoped_lock lock(mLock);
        for (std::thread& t : mWorkers)
            t.join();
    }
    PlainReceiver(const PlainReceiver&) = delete;
    PlainReceiver& operator=(const PlainReceiver&) = delete;

    uint16_t port() const { return mPort; }
    bool failed() const { return mFailed; }

private:
    void acceptLoop() {
        while (true) {
            int fd = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::string path = mFolder + "/plain-" + std::to_string(++mCount) + ".bin";
            std::scoped_lock lock(mLock);
            mWorkers.emplace_back([this, fd, path] { receive(fd, path); });
        }
    }
    void receive(int fd, const std::string& path) {
        std::vector<uint8_t> buffer(kBufferSize);
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = file >= 0;
        while (ok) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            for (ssize_t done = 0; ok && done < n;) {
                ssize_t w = ::write(file, buffer.data() + done, static_cast<size_t>(n - done));
                ok = w > 0;
                done += ok ? w : 0;
            }
        }
        if (file >= 0 && ::close(file) != 0)
            ok = false;
        if (!ok)
            mFailed = true;
        ::close(fd);
    }

    std::string mFolder;
    int mListener = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mFailed{false};
    int mCount = 0;
    std::thread mAcceptor;
    std::mutex mLock;
    std::vector<std::thread> mWorkers;
};

// One measured run of n streams at once.
struct Run {
    double seconds = 0;      // the release to the end of the last stream
    double firstSeconds = 0; // ... of the first stream
    double gbPerSecond = 0;
    double clientCores = 0; // the stream threads' CPU over the wall time
    double peerCores = 0;   // the server's (or nginx's) CPU over the wall time
    bool ok = false;
};

// Starts one thread per stream, releases them together and times them until the last one
// ends. beside, if given, runs on a thread of its own from the release until the first stream
// ends (its stop flag), so that it sees every stream running.
Run runStreams(std::vector<Stream>& streams, size_t n, uint64_t bytesPerStream,
               const std::function<bool(Stream&)>& work, pid_t peer, bool peerChildren,
               const std::function<void(const std::atomic<bool>&)>& beside = nullptr) {
    std::latch ready(static_cast<ptrdiff_t>(n));
    std::atomic<bool> go{false}, firstDone{false};
    std::vector<Clock::time_point> ends(n);
    std::vector<double> cpu(n);
    std::vector<char> oks(n);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            ready.count_down();
            go.wait(false);
            double before = threadCpuSeconds();
            oks[k] = work(streams[k]);
            ends[k] = Clock::now();
            cpu[k] = threadCpuSeconds() - before;
            firstDone = true;
        });
    ready.wait();
    double peerBefore = cpuSecondsOf(peer, peerChildren);
    auto start = Clock::now();
    go = true;
    go.notify_all();
    std::thread besideThread;
    if (beside)
        besideThread = std::thread([&] { beside(firstDone); });
    for (std::thread& t : threads)
        t.join();
    Run r;
    auto [first, last] = std::minmax_element(ends.begin(), ends.end());
    r.seconds = std::chrono::duration<double>(*last - start).count();
    r.firstSeconds = std::chrono::duration<double>(*first - start).count();
    r.peerCores = (cpuSecondsOf(peer, peerChildren) - peerBefore) / r.seconds;
    if (besideThread.joinable())
        besideThread.join();
    double cpuSum = 0;
    for (double c : cpu)
        cpuSum += c;
    r.clientCores = cpuSum / r.seconds;
    r.gbPerSecond = static_cast<double>(bytesPerStream * n) / r.seconds / 1e9;
    r.ok = std::all_of(oks.begin(), oks.end(), [](char c) { return c != 0; });
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The results of one case: the server's runs and its peer's.
struct Case {
    std::string what;
    std::string peerName;
    double floor = 0;
    std::vector<Run> ours, theirs;
};

std::string rates(const std::vector<Run>& runs) {
    std::string s;
    for (const Run& r : runs) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.2f", s.empty() ? "" : " ", r.gbPerSecond);
        s += b;
    }
    return s;
}

std::vector<double> field(const std::vector<Run>& runs, double Run::*member) {
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back(r.*member);
    return v;
}

// Writes the test file: patternWord at every 8 bytes, synced to disk, then read once.
bool makeFile(const std::string& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint64_t> block(kBufferSize / 8);
    bool ok = true;
    for (uint64_t at = 0; ok && at < size; at += kBufferSize) {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = patternWord(at + 8 * i);
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size - at));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    }
    ok = ::fdatasync(fd) == 0 && ::close(fd) == 0 && ok;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(kBufferSize);
    uint64_t read = 0;
    for (ssize_t n; ok && (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        read += static_cast<uint64_t>(n);
    ::close(fd);
    return ok && read == size;
}

// An uploaded file: its size, and a word at 256 places of its data (from dataOffset on).
bool uploadedRight(const std::string& path, uint64_t size, uint64_t dataOffset) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    bool ok =
        fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == dataOffset + size;
    for (uint64_t i = 0; ok && i < 256; ++i) {
        uint64_t at = (size / 256 * i) / 8 * 8, word = 0;
        ok = ::pread(fd, &word, 8, static_cast<off_t>(dataOffset + at)) == 8 &&
             word == patternWord(at);
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Empties the upload folder and lets the disk settle before the next run.
void clearUploads(const std::string& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove(entry.path(), ignored);
    ::sync();
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows as it comes, also through a pipe
    std::string program = "build/varnel-server", nginxProgram = findNginx();
    uint64_t sizeMiB = 1024;
    size_t runs = 3, streamCount = 8;
    double chatGapMs = 2;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server")
            program = argv[i + 1];
        else if (a == "--nginx")
            nginxProgram = argv[i + 1];
        else if (a == "--size-mib")
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--runs")
            runs = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--streams")
            streamCount = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--chat-gap")
            chatGapMs = std::atof(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
    }
    if (sizeMiB < 1 || sizeMiB > 4095 || runs < 1 || runs > 20 || streamCount < 1 ||
        streamCount > 16 || !(chatGapMs >= 0.05) ||
        !(only.empty() || only == "download" || only == "upload")) {
        std::fprintf(stderr, "--size-mib 1..4095, --runs 1..20, --streams 1..16, --chat-gap "
                             "at least 0.05 ms, --only download or upload\n");
        return 1;
    }
    const uint64_t fileSize = sizeMiB << 20;
    const std::string password = ServerUnderTest::kAdminPassword;

    ServerUnderTest server(program, "");
    const std::string files = server.folder() + "/files";
    const std::string uploads = files + "/" + kUploadFolder;
    const std::string filePath = files + "/" + kFileName;
    auto made = Clock::now();
    if (::mkdir(uploads.c_str(), 0755) != 0 || !makeFile(filePath, fileSize)) {
        std::fprintf(stderr, "could not make the file: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%llu MiB file written, synced and read in %.1f s\n",
                static_cast<unsigned long long>(sizeMiB),
                std::chrono::duration<double>(Clock::now() - made).count());
    // The upload senders send straight from the file's pages.
    int mapped = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    void* map = ::mmap(nullptr, fileSize, PROT_READ, MAP_SHARED | MAP_POPULATE, mapped, 0);
    ::close(mapped);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "could not map the file\n");
        return 1;
    }
    const auto* data = static_cast<const uint8_t*>(map);

    std::unique_ptr<NginxPeer> nginx;
    if (nginxProgram.empty() || ::access(nginxProgram.c_str(), X_OK) != 0) {
        std::printf("nginx not found%s (apt-get install nginx-light): the nginx column is "
                    "skipped\n",
                    nginxProgram.empty() ? "" : (" at " + nginxProgram).c_str());
    } else {
        // The workers run as an unprivileged user: the folders on the way must be readable.
        ::chmod(server.folder().c_str(), 0755);
        ::chmod(files.c_str(), 0755);
        nginx = std::make_unique<NginxPeer>(nginxProgram, files);
        if (!nginx->running()) {
            std::printf("%s: the nginx column is skipped\n", nginx->failure().c_str());
            nginx.reset();
        } else {
            std::printf("nginx %s on port %u (worker_processes auto: %ld)\n", nginxProgram.c_str(),
                        nginx->port(), ::sysconf(_SC_NPROCESSORS_ONLN));
        }
    }
    PlainReceiver plain(uploads);
    if (plain.port() == 0) {
        std::fprintf(stderr, "the plain receiver could not listen\n");
        return 1;
    }

    // Every stream logged in from an address of its own (the default limit is 3 per address).
    std::vector<Stream> streams(streamCount);
    for (size_t k = 0; k < streamCount; ++k) {
        Stream& s = streams[k];
        s.source = kClientBase + static_cast<uint32_t>(k);
        s.control = std::make_unique<HotlineClient>(server.port(), s.source);
        if (!s.control->connected() ||
            !logInAdmin(*s.control, "stream-" + std::to_string(k + 1), password)) {
            std::fprintf(stderr, "stream %zu could not log in\n", k + 1);
            return 1;
        }
    }
    HotlineClient chatter(server.port(), kChatAddress);
    uint16_t chatterId = chatter.connected() ? logInAdmin(chatter, "chatter", password) : 0;
    if (!chatterId) {
        std::fprintf(stderr, "the chat client could not log in\n");
        return 1;
    }
    ChatRoundTrips chat(chatter, chatterId, chatGapMs);
    std::vector<double> chatAlone, chatBeside;
    if (!chat.run(0.3, chatAlone)) { // warm up
        std::fprintf(stderr, "no chat line came back\n");
        return 1;
    }
    chatAlone.clear();
    bool correct = chat.run(1.0, chatAlone);

    const uint16_t port = server.port();
    auto report = [&](const std::vector<Stream>& all, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (!all[k].error.empty())
                std::fprintf(stderr, "  stream %zu: %s\n", k + 1, all[k].error.c_str());
    };
    auto resetErrors = [&] {
        for (Stream& s : streams)
            s.error.clear();
    };
    // Prints a run and keeps it, or only prints it (a warm-up); a failed one fails the whole.
    auto keep = [&](std::vector<Run>& into, const char* who, const Run& r, bool warmUp) {
        std::printf("  %-15s %6.2f GB/s  streams ended %.3f-%.3f s  client %.2f cores  peer %.2f "
                    "cores%s%s\n",
                    who, r.gbPerSecond, r.firstSeconds, r.seconds, r.clientCores, r.peerCores,
                    r.ok ? "" : "  FAILED", warmUp ? "  (warm-up)" : "");
        if (!warmUp)
            into.push_back(r);
        correct = correct && r.ok;
    };

    std::vector<Case> cases;
    for (size_t n : {size_t{1}, streamCount}) {
        if (only == "upload")
            break;
        Case c{"download, " + std::to_string(n) + (n == 1 ? " stream" : " streams"),
               "nginx",
               n == 1 ? 0.9 : 0.8,
               {},
               {}};
        std::printf("\n%s (%llu MiB each)\n", c.what.c_str(),
                    static_cast<unsigned long long>(sizeMiB));
        for (size_t r = 0; r <= runs; ++r) {
            const bool warmUp = r == 0; // not counted: first-touched memory is slow here
            resetErrors();
            std::function<void(const std::atomic<bool>&)> beside;
            if (n == streamCount && n > 1 && !warmUp)
                beside = [&](const std::atomic<bool>& stop) {
                    if (!chat.run(120, chatBeside, &stop))
                        correct = false;
                };
            Run ours = runStreams(
                streams, n, fileSize, [&](Stream& s) { return serverDownload(s, port, fileSize); },
                server.pid(), false, beside);
            keep(c.ours, "varnel", ours, warmUp);
            report(streams, n);
            if (nginx) {
                resetErrors();
                Run theirs = runStreams(
                    streams, n, fileSize,
                    [&](Stream& s) { return nginxDownload(s, nginx->port(), fileSize); },
                    nginx->pid(), true);
                keep(c.theirs, "nginx", theirs, warmUp);
                report(streams, n);
            }
        }
        cases.push_back(c);
    }

    for (size_t n : {size_t{1}, streamCount}) {
        if (only == "download")
            break;
        Case c{"upload, " + std::to_string(n) + (n == 1 ? " stream" : " streams"),
               "plain receiver",
               0.8,
               {},
               {}};
        std::printf("\n%s (%llu MiB each)\n", c.what.c_str(),
                    static_cast<unsigned long long>(sizeMiB));
        const std::string header = flattenedHeader("upload.bin", static_cast<uint32_t>(fileSize));
        for (size_t r = 0; r <= runs; ++r) {
            const bool warmUp = r == 0; // not counted: first-touched memory is slow here
            clearUploads(uploads);
            resetErrors();
            Run ours = runStreams(
                streams, n, fileSize,
                [&](Stream& s) {
                    std::string name = "upload-" + std::to_string(&s - streams.data() + 1) + ".bin";
                    return serverUpload(s, port, name, data, fileSize);
                },
                server.pid(), false);
            for (size_t k = 0; ours.ok && k < n; ++k)
                if (!uploadedRight(uploads + "/upload-" + std::to_string(k + 1) + ".bin", fileSize,
                                   0)) {
                    streams[k].error = "the uploaded file is not the file sent";
                    ours.ok = false;
                }
            keep(c.ours, "varnel", ours, warmUp);
            report(streams, n);

            clearUploads(uploads);
            resetErrors();
            Run theirs = runStreams(
                streams, n, fileSize,
                [&](Stream& s) {
                    int fd = connectTransfer(plain.port(), s.source);
                    return fd >= 0 ? sendFile(s, fd, header, data, fileSize, true)
                                   : s.fail("no connection to the plain receiver");
                },
                ::getpid(), false);
            // The plain receiver runs in this process: its share is what the process used
            // beyond the stream threads. Its files hold the whole stream, header included.
            theirs.peerCores -= theirs.clientCores;
            theirs.ok = theirs.ok && !plain.failed();
            size_t received = 0;
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(uploads, ignored))
                received += uploadedRight(entry.path(), fileSize, header.size()) ? 1 : 0;
            if (received != n) {
                std::fprintf(stderr, "  the plain receiver has %zu right files of %zu\n", received,
                             n);
                theirs.ok = false;
            }
            keep(c.theirs, "plain receiver", theirs, warmUp);
            report(streams, n);
        }
        clearUploads(uploads);
        cases.push_back(c);
    }
    ::munmap(map, fileSize);

    std::printf("\n%zu runs each, GB/s = 10^9 data bytes per second over all streams; median "
                "(runs)\n",
                runs);
    std::printf("%-20s %-26s %-34s %-7s %s\n", "", "varnel", "peer", "ratio", "floor");
    for (const Case& c : cases) {
        bool ok = std::all_of(c.ours.begin(), c.ours.end(), [](const Run& r) { return r.ok; }) &&
                  std::all_of(c.theirs.begin(), c.theirs.end(), [](const Run& r) { return r.ok; });
        correct = correct && ok;
        double ours = median(field(c.ours, &Run::gbPerSecond));
        char left[64], right[80];
        std::snprintf(left, sizeof left, "%.2f (%s)", ours, rates(c.ours).c_str());
        if (c.theirs.empty()) {
            std::printf("%-20s %-26s %-34s\n", c.what.c_str(), left, "(no nginx)");
            continue;
        }
        double theirs = median(field(c.theirs, &Run::gbPerSecond));
        std::snprintf(right, sizeof right, "%s %.2f (%s)", c.peerName.c_str(), theirs,
                      rates(c.theirs).c_str());
        double ratio = ours / theirs;
        std::printf("%-20s %-26s %-34s %-7.2f %.1f %s\n", c.what.c_str(), left, right, ratio,
                    c.floor, ratio >= c.floor ? "met" : "MISSED");
    }
    std::printf("\nCPU (median, cores over the run's wall time): client threads / peer\n");
    for (const Case& c : cases) {
        std::printf("%-20s varnel: %.2f / %.2f", c.what.c_str(),
                    median(field(c.ours, &Run::clientCores)),
                    median(field(c.ours, &Run::peerCores)));
        if (c.theirs.empty())
            std::printf("   (no %s)\n", c.peerName.c_str());
        else
            std::printf("   %s: %.2f / %.2f\n", c.peerName.c_str(),
                        median(field(c.theirs, &Run::clientCores)),
                        median(field(c.theirs, &Run::peerCores)));
    }

    Figures alone = figuresOf(chatAlone), beside = figuresOf(chatBeside);
    std::printf("\nchat, nobody transferring   %6zu lines  median %.3f ms  p99 %.3f ms  max %.2f "
                "ms\n",
                alone.count, alone.median, alone.p99, alone.max);
    std::printf("chat, %zu downloads running  %6zu lines  median %.3f ms  p99 %.3f ms  max %.2f "
                "ms  %s\n",
                streamCount, beside.count, beside.median, beside.p99, beside.max,
                beside.count == 0    ? "(none measured)"
                : beside.median < 10 ? "(floor 10 ms: met)"
                                     : "(floor 10 ms: MISSED)");
    uint64_t checked = 0;
    for (const Stream& s : streams)
        checked += s.checked;
    std::printf("every stream complete, one word per 4 KiB checked (%llu words): %s\n",
                static_cast<unsigned long long>(checked), correct ? "right" : "NOT RIGHT");
    return correct ? 0 : 1;
}
