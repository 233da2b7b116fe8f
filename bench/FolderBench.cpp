// Folder downloads on a real server, side by side with a plain tar-style sender over loopback.
// Two folders are made once in the server's files/ folder, written to disk and read back, so
// they sit in the page cache: "Small" with --small files of --small-bytes bytes (in folders of
// 1,000), "Large" with --large files of --large-mib MiB. Each case runs once untimed and then
// --runs times, the server and its peer in turn:
//   - the server: one client asks for the folder (210), connects to the port + 1, sends the
//     opening, and answers every item: "next" for a folder, "send" for a file, whose flattened
//     file it reads whole and then answers "next";
//   - the peer, `tar | nc` as two threads of this program: one walks the same folder as tar
//     does (a 512-byte header per item, each file's data padded to 512 bytes, two zero blocks
//     at the end), reading each file and writing records of 10,240 bytes into a pipe; the other
//     relays the pipe to a loopback connection 16,384 bytes at a time; a receiver reads and
//     parses the stream as the client above reads its own.
// Both receivers count files and data bytes and drop the data; the time runs from the request
// (or the connect) to the last byte. Then the public chat round trip of one more client, sent at
// random moments (mean --chat-gap ms), alone and while the small folder goes out back to back.
//
//   folder_bench [--server build/varnel-server] [--small 10000] [--small-bytes 4096]
//                [--large 8] [--large-mib 128] [--runs 3] [--chat-gap 2] [--seconds 2]
#include "BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kPerFolder = 1000; // small files per sub-folder

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string be32Bytes(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

bool writeFile(const std::string& path, uint64_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> piece(std::min<uint64_t>(bytes, kBufferSize));
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>('a' + i % 26);
    bool ok = true;
    for (uint64_t left = bytes; ok && left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        ok = ::write(fd, piece.data(), n) == static_cast<ssize_t>(n);
        left -= n;
    }
    return ::close(fd) == 0 && ok;
}

// Reads every file below folder once, so that both senders find it in the page cache.
void readAll(const std::string& folder) {
    std::vector<char> buffer(kBufferSize);
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string path = dir + "/" + e->d_name;
            if (e->d_type == DT_DIR) {
                pending.push_back(path);
                continue;
            }
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            if (fd >= 0)
                ::close(fd);
        }
        ::closedir(d);
    }
}

// A blocking connection read through a buffer.
class Reader {
public:
    explicit Reader(int fd) : mFd(fd), mBuffer(kBufferSize) {}
    // At least n bytes at data(); false when the connection ends first.
    bool want(size_t n) {
        if (mTail - mHead >= n)
            return true;
        std::memmove(mBuffer.data(), mBuffer.data() + mHead, mTail - mHead);
        mTail -= mHead;
        mHead = 0;
        while (mTail < n) {
            ssize_t got = ::recv(mFd, mBuffer.data() + mTail, mBuffer.size() - mTail, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            mTail += static_cast<size_t>(got);
        }
        return true;
    }
    const uint8_t* data() const { return mBuffer.data() + mHead; }
    void take(size_t n) { mHead += n; }
    // Drops n bytes of the stream.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (mTail == mHead && !want(1))
                return false;
            size_t t = static_cast<size_t>(std::min<uint64_t>(n, mTail - mHead));
            mHead += t;
            n -= t;
        }
        return true;
    }

private:
    int mFd;
    std::vector<uint8_t> mBuffer;
    size_t mHead = 0, mTail = 0;
};

struct Result {
    bool ok = false;
    double seconds = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;      // data bytes
    double replySeconds = 0; // the server: from the request to its reply (the walk)
};

// Writes all n bytes to a connection, or with toPipe to a pipe.
bool sendAll(int fd, const void* bytes, size_t n, bool toPipe = false) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t sent = toPipe ? ::write(fd, p, n) : ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// One whole folder download from the server.
Result varnelDownload(HotlineClient& client, uint16_t transferPort, const std::string& folder,
                      uint32_t& task) {
    Result r;
    auto start = Clock::now();
    ++task;
    Transaction t;
    if (!client.send(hotlineTransaction(210, task, {{201, folder}})) || !client.replyTo(task, t) ||
        t.error() != 0) {
        std::fprintf(stderr, "the folder download of %s was refused\n", folder.c_str());
        return r;
    }
    r.replySeconds = secondsSince(start);
    const uint32_t items = t.intField(220), reference = t.intField(107);
    int fd = connectLoopback(transferPort);
    if (fd < 0)
        return r;
    const std::string opening = "HTXF" + be32Bytes(reference) + be32Bytes(0) +
                                be32Bytes(0x00010000) + std::string("\x00\x03", 2);
    bool ok = sendAll(fd, opening.data(), opening.size());
    Reader in(fd);
    static const char kSend[2] = {0, 1}, kNext[2] = {0, 3};
    for (uint32_t i = 0; ok && i < items; ++i) {
        ok = in.want(2) && in.want(2 + be16(in.data()));
        if (!ok)
            break;
        const size_t headerSize = 2 + be16(in.data());
        const bool isFolder = be16(in.data() + 2) == 1;
        in.take(headerSize);
        if (isFolder) {
            ok = sendAll(fd, kNext, 2);
            continue;
        }
        ok = sendAll(fd, kSend, 2) && in.want(4);
        if (!ok)
            break;
        const uint32_t size = be32(in.data());
        in.take(4);
        // The flattened file: 130 bytes and the name before the data fork, whose size ends it.
        ok = in.want(112) && std::memcmp(in.data(), "FILP", 4) == 0;
        if (!ok)
            break;
        const size_t header = 130 + be16(in.data() + 110);
        ok = in.want(header);
        if (!ok)
            break;
        const uint32_t data = be32(in.data() + header - 4);
        ok = header + data == size && in.skip(size);
        r.files += 1;
        r.bytes += data;
        if (ok && i + 1 < items)
            ok = sendAll(fd, kNext, 2);
    }
    r.seconds = secondsSince(start);
    ::close(fd);
    r.ok = ok;
    return r;
}

// ---- the tar-style peer ----

void octal(char* field, size_t width, uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// A 512-byte header in the ustar layout: name, mode, owner, size, time, checksum, type.
std::string tarHeader(const std::string& name, uint64_t size, bool folder) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.substr(0, 99).c_str());
    octal(h + 100, 8, folder ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, 0);
    std::memset(h + 148, ' ', 8);
    h[156] = folder ? '5' : '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h + 148, 7, "%06o", sum);
    return std::string(h, 512);
}

// As the two tools do by default: tar writes records of 10,240 bytes into the pipe, and the
// relay moves what it reads from the pipe, up to 16,384 bytes at a time, to the connection.
constexpr size_t kTarRecord = 10240;
constexpr size_t kRelayBuffer = 16384;

// Writes the tar stream of the folder to fd in whole records, as tar writes to a pipe.
class TarSender {
public:
    explicit TarSender(int fd) : mFd(fd) { mOut.reserve(kTarRecord); }
    bool sendFolder(const std::string& path, const std::string& shown) {
        DIR* d = ::opendir(path.c_str());
        if (!d)
            return false;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string full = path + "/" + name;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0)
                return false;
            if (S_ISDIR(st.st_mode)) {
                if (!put(tarHeader(shown + name + "/", 0, true)) ||
                    !sendFolder(full, shown + name + "/"))
                    return false;
            } else if (!sendFile(full, shown + name, static_cast<uint64_t>(st.st_size))) {
                return false;
            }
        }
        return true;
    }
    // The end: two zero blocks, and the last record filled up.
    bool finish() {
        return put(std::string(1024, '\0')) &&
               put(std::string((kTarRecord - mOut.size()) % kTarRecord, '\0')) && flushFull();
    }

private:
    bool put(const std::string& bytes) {
        mOut += bytes;
        return flushFull();
    }
    // Writes every whole record held.
    bool flushFull() {
        size_t at = 0;
        for (; mOut.size() - at >= kTarRecord; at += kTarRecord)
            if (!sendAll(mFd, mOut.data() + at, kTarRecord, true))
                return false;
        mOut.erase(0, at);
        return true;
    }
    bool sendFile(const std::string& path, const std::string& shown, uint64_t size) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !put(tarHeader(shown, size, false))) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        uint64_t left = size;
        bool ok = true;
        while (ok && left > 0) {
            const size_t had = mOut.size();
            mOut.resize(had + static_cast<size_t>(std::min<uint64_t>(kTarRecord - had, left)));
            ssize_t n = ::read(fd, mOut.data() + had, mOut.size() - had);
            if (n <= 0) {
                ok = false;
                break;
            }
            mOut.resize(had + static_cast<size_t>(n));
            left -= static_cast<uint64_t>(n);
            ok = flushFull();
        }
        ::close(fd);
        return ok && put(std::string((512 - size % 512) % 512, '\0'));
    }

    int mFd;
    std::string mOut;
};

// One whole folder through the peer: a sender thread behind a loopback listener, and the
// receiver here.
Result tarDownload(const std::string& folder) {
    Result r;
    uint16_t port = 0;
    int listener = listenLoopback(port, 1);
    if (listener < 0)
        return r;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return r;
    std::atomic<bool> sent{false}, relayed{false};
    std::thread sender([&] {
        TarSender tar(pipeEnds[1]);
        sent = tar.sendFolder(folder, "") && tar.finish();
        ::close(pipeEnds[1]);
    });
    std::thread relay([&] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> piece(kRelayBuffer);
        bool ok = fd >= 0;
        for (ssize_t n; ok && (n = ::read(pipeEnds[0], piece.data(), piece.size())) > 0;)
            ok = sendAll(fd, piece.data(), static_cast<size_t>(n));
        relayed = ok;
        if (fd >= 0)
            ::close(fd);
        ::close(pipeEnds[0]);
    });
    auto start = Clock::now();
    int fd = connectLoopback(port);
    bool ok = fd >= 0;
    Reader in(fd);
    while (ok) {
        ok = in.want(512);
        if (!ok)
            break;
        const uint8_t* h = in.data();
        if (std::all_of(h, h + 512, [](uint8_t b) { return b == 0; })) {
            in.take(512);
            break;
        }
        const uint64_t size = std::strtoull(
            std::string(reinterpret_cast<const char*>(h + 124), 11).c_str(), nullptr, 8);
        const bool isFolder = h[156] == '5';
        in.take(512);
        if (!isFolder) {
            r.files += 1;
            r.bytes += size;
            ok = in.skip((size + 511) / 512 * 512);
        }
    }
    r.seconds = secondsSince(start);
    if (fd >= 0)
        ::close(fd);
    sender.join();
    relay.join();
    ::close(listener);
    r.ok = ok && sent && relayed;
    return r;
}

// The floor of any dialogue that waits for its peer once per item: a 2-byte ping-pong between
// two threads over loopback, in microseconds per round trip.
double loopbackRoundTrip() {
    uint16_t port = 0;
    int listener = listenLoopback(port, 1);
    if (listener < 0)
        return 0;
    std::thread echo([listener] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char b[2];
        while (fd >= 0 && ::recv(fd, b, 2, MSG_WAITALL) == 2 && sendAll(fd, b, 2)) {
        }
        if (fd >= 0)
            ::close(fd);
    });
    int fd = connectLoopback(port);
    constexpr int kRounds = 20000;
    char b[2] = {0, 3};
    auto start = Clock::now();
    for (int i = 0; fd >= 0 && i < kRounds; ++i)
        if (!sendAll(fd, b, 2) || ::recv(fd, b, 2, MSG_WAITALL) != 2)
            break;
    const double us = secondsSince(start) * 1e6 / kRounds;
    if (fd >= 0)
        ::close(fd);
    echo.join();
    ::close(listener);
    return us;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    Options options(argc, argv,
                    {"--server", "--small", "--small-bytes", "--large", "--large-mib", "--runs",
                     "--chat-gap", "--seconds"});
    const std::string program = options.text("--server", "build/varnel-server");
    const auto small = static_cast<uint64_t>(options.number("--small", 10000));
    const auto smallBytes = static_cast<uint64_t>(options.number("--small-bytes", 4096));
    const auto large = static_cast<uint64_t>(options.number("--large", 8));
    const auto largeBytes = static_cast<uint64_t>(options.number("--large-mib", 128)) << 20;
    const int runs = std::max(1, static_cast<int>(options.number("--runs", 3)));
    const double chatGap = options.number("--chat-gap", 2);
    const double chatSeconds = options.number("--seconds", 2);
    cleanUpOnSignal();

    ServerUnderTest server(program, "max_folder_items=" + std::to_string(small + 100) + "\n");
    const std::string files = server.folder() + "/files/";
    auto made = Clock::now();
    bool written = ::mkdir((files + "Small").c_str(), 0755) == 0 &&
                   ::mkdir((files + "Large").c_str(), 0755) == 0;
    for (uint64_t i = 0; written && i < small; ++i) {
        const std::string sub = files + "Small/part-" + std::to_string(i / kPerFolder);
        if (i % kPerFolder == 0)
            written = ::mkdir(sub.c_str(), 0755) == 0;
        char name[32];
        std::snprintf(name, sizeof name, "/file-%05llu.dat", static_cast<unsigned long long>(i));
        written = written && writeFile(sub + name, smallBytes);
    }
    for (uint64_t i = 0; written && i < large; ++i)
        written = writeFile(files + "Large/large-" + std::to_string(i) + ".bin", largeBytes);
    if (!written) {
        std::fprintf(stderr, "could not make the files: %s\n", std::strerror(errno));
        return 1;
    }
    ::sync();
    readAll(files + "Small");
    readAll(files + "Large");
    std::printf("made %llu files of %llu bytes and %llu of %llu MiB in %.1f s\n",
                static_cast<unsigned long long>(small), static_cast<unsigned long long>(smallBytes),
                static_cast<unsigned long long>(large),
                static_cast<unsigned long long>(largeBytes >> 20), secondsSince(made));

    HotlineClient worker(server.port()), chatter(server.port());
    const uint16_t chatterId =
        logInWorkerAndChatter(worker, "folders", chatter, ServerUnderTest::kAdminPassword);
    if (chatterId == 0)
        return 1;
    const uint16_t transferPort = static_cast<uint16_t>(server.port() + 1);
    uint32_t task = 10;

    bool correct = true;
    struct Case {
        const char* name;
        std::string folder;
        uint64_t files, bytes;
    } cases[] = {{"small files", "Small", small, small * smallBytes},
                 {"large files", "Large", large, large * largeBytes}};
    std::printf("\n%-20s %-8s %12s %12s %10s %8s\n", "case", "sender", "files/s", "MB/s", "s",
                "runs");
    for (const Case& c : cases) {
        std::vector<double> ours, peer, replies;
        for (int run = 0; run <= runs; ++run) {
            Result a = varnelDownload(worker, transferPort, c.folder, task);
            Result b = tarDownload(files + c.folder);
            const bool right = a.ok && b.ok && a.files == c.files && a.bytes == c.bytes &&
                               b.files == c.files && b.bytes == c.bytes;
            if (!right)
                std::fprintf(stderr, "%s: run %d moved %llu/%llu files and %llu/%llu bytes\n",
                             c.name, run, static_cast<unsigned long long>(a.files),
                             static_cast<unsigned long long>(b.files),
                             static_cast<unsigned long long>(a.bytes),
                             static_cast<unsigned long long>(b.bytes));
            correct = correct && right;
            if (run == 0)
                continue; // untimed
            ours.push_back(a.seconds);
            replies.push_back(a.replySeconds);
            peer.push_back(b.seconds);
        }
        for (int side = 0; side < 2; ++side) {
            const std::vector<double>& times = side == 0 ? ours : peer;
            const double s = median(times);
            std::string each;
            for (double t : times) {
                char text[32];
                std::snprintf(text, sizeof text, " %.3f", t);
                each += text;
            }
            std::printf("%-20s %-8s %12.0f %12.1f %10.3f  (%s )\n", c.name,
                        side == 0 ? "varnel" : "tar-like", c.files / s, c.bytes / s / 1e6, s,
                        each.c_str());
        }
        const double ratio = median(peer) / median(ours);
        std::printf("%-20s ratio %.2f (files/s and bytes/s alike: one folder, one time); "
                    "the reply (the walk) after %.1f ms\n",
                    c.name, ratio, median(replies) * 1000);
    }

    const double roundTrip = loopbackRoundTrip();
    std::printf("\na bare loopback round trip between two threads: %.1f us (%.0f a second)\n",
                roundTrip, 1e6 / roundTrip);

    // The chat of another client, alone and while the small folder goes out back to back.
    ChatRoundTrips chat(chatter, chatterId, chatGap);
    std::vector<double> alone, beside;
    const bool chatted = chatAloneAndBeside(
        chat, chatSeconds, [&] { return varnelDownload(worker, transferPort, "Small", task).ok; },
        alone, beside);
    const Figures a = figuresOf(alone), b = figuresOf(beside);
    std::printf("\nchat round trip   lines  median ms  p99 ms  max ms\n");
    std::printf("alone            %6zu %10.2f %7.2f %7.2f\n", a.count, a.median, a.p99, a.max);
    std::printf("folder downloads %6zu %10.2f %7.2f %7.2f\n", b.count, b.median, b.p99, b.max);
    correct = correct && chatted;
    std::printf("\n%s\n", correct ? "every file and byte arrived" : "SOMETHING WAS WRONG");
    return correct ? 0 : 1;
}
