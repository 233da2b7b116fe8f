// Listing a large folder on a real server, and what it costs everybody else. The folder
// files/Pictures of the server's working folder holds N small files ("file-00001.jpg", 1 to 8
// bytes) and five sub-folders holding 0 to 4 files. Three phases:
//   1. one client lists Pictures (200 with field 202) over and over: the time from the send to
//      the last byte of the reply; every reply is counted, every 16th checked entry by entry;
//   2. a second client sends public chat (105) at random moments and times each of its own lines
//      coming back (106): the round trip with nobody listing;
//   3. the same round trip while the first client lists Pictures back to back.
//
//   file_list_bench [--server build/varnel-server] [--files N] [--seconds S] [--chat-gap MS]
//   defaults: 10000 files, 3 s per phase, a chat line every 2 ms on average
//
// Both clients log in as the default administrator, which cannot be disconnected: the flood
// rule (10 transactions within 2 s) stays on and does not apply to them.
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAlbums = 5; // sub-folders of Pictures; Album-k holds k files

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string scrambled(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return out;
}

// A folder path (field 202): element count, then per element two zero bytes, a length byte
// and the name.
std::string folderPath(const std::vector<std::string>& elements) {
    std::string out;
    out.push_back(static_cast<char>(elements.size() >> 8));
    out.push_back(static_cast<char>(elements.size()));
    for (const std::string& e : elements) {
        out.append(2, '\0');
        out.push_back(static_cast<char>(e.size()));
        out += e;
    }
    return out;
}

std::string fileName(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%05zu.jpg", i);
    return name;
}

size_t fileBytes(size_t i) {
    return 1 + i % 8;
}

bool writeFile(const std::string& path, size_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string content(bytes, 'v');
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(bytes);
    return ::close(fd) == 0 && ok;
}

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
};

// A blocking connection that cuts its inbound stream into transactions. Every read waits at
// most five seconds, so a server that stops answering ends the benchmark instead of hanging it.
class Client {
public:
    explicit Client(uint16_t port) : mFd(connectLoopback(port)) {
        if (mFd < 0)
            return;
        timeval limit{5, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        int size = 1 << 20;
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Client() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return mFd >= 0; }

    bool send(const std::string& bytes) {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next whole transaction; it stays valid until the next call. False on a closed
    // connection or a timeout.
    bool next(Transaction& t) {
        mHead += mConsumed;
        mConsumed = 0;
        while (true) {
            size_t have = mTail - mHead;
            if (have >= 20) {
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

    // The server's 8-byte answer to the handshake.
    bool handshakeReply() {
        while (mTail - mHead < 8)
            if (!fill())
                return false;
        const uint8_t* p = mBuffer.data() + mHead;
        mHead += 8;
        return std::memcmp(p, "TRTP", 4) == 0 && be32(p + 4) == 0;
    }

    // Reads until the reply to task arrives, passing every other transaction by.
    bool replyTo(uint32_t task, Transaction& t) {
        while (next(t))
            if (t.isReply() && t.task() == task)
                return true;
        return false;
    }

private:
    // Room for at least `need` bytes from mHead on.
    void reserve(size_t need) {
        if (mHead > 0 && (mHead + need > mBuffer.size() || mHead > mBuffer.size() / 2)) {
            std::memmove(mBuffer.data(), mBuffer.data() + mHead, mTail - mHead);
            mTail -= mHead;
            mHead = 0;
        }
        if (mHead + need > mBuffer.size())
            mBuffer.resize(std::max(mHead + need, mBuffer.size() * 2));
    }

    bool fill() {
        if (mTail == mBuffer.size())
            mBuffer.resize(mBuffer.size() * 2);
        ssize_t r = ::recv(mFd, mBuffer.data() + mTail, mBuffer.size() - mTail, 0);
        if (r <= 0)
            return false;
        mTail += static_cast<size_t>(r);
        return true;
    }

    int mFd;
    std::vector<uint8_t> mBuffer = std::vector<uint8_t>(1 << 20);
    size_t mHead = 0, mTail = 0, mConsumed = 0;
};

// Logs in as the administrator under nick; its user id, or 0 on failure.
uint16_t logIn(Client& c, const std::string& nick, const std::string& password) {
    static const char hello[12] = {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
    std::string login =
        std::string(hello, sizeof hello) + hotlineTransaction(107, 1,
                                                              {{105, scrambled("admin")},
                                                               {106, scrambled(password)},
                                                               {102, nick},
                                                               {104, std::string("\0\x80", 2)},
                                                               {160, std::string("\0\x97", 2)}});
    Transaction t;
    if (!c.send(login) || !c.handshakeReply() || !c.replyTo(1, t) || t.error() != 0)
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

// What one listing reply held.
struct Listing {
    size_t entries = 0;    // fields 200
    size_t fieldCount = 0; // the count at the start of the data
    size_t bytes = 0;      // header and data
    bool complete = false; // every file with its size and type, every album with its count
};

Listing readListing(const Transaction& t, size_t files, bool checkAll) {
    Listing l;
    l.bytes = 20 + t.dataSize;
    l.fieldCount = t.dataSize >= 2 ? be16(t.data()) : 0;
    std::vector<bool> seenFile(checkAll ? files : 0), seenAlbum(checkAll ? kAlbums : 0);
    bool wrong = false;
    t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
        if (id != 200)
            return;
        ++l.entries;
        if (!checkAll)
            return;
        // Entry: type, creator, size, four reserved bytes, name script, name length, name.
        if (length < 20 || 20u + be16(p + 18) != length) {
            wrong = true;
            return;
        }
        std::string_view name(reinterpret_cast<const char*>(p + 20), be16(p + 18));
        uint32_t type = be32(p), size = be32(p + 8);
        unsigned long index = 0;
        if (name.starts_with("file-") && name.size() == 14 && name.ends_with(".jpg")) {
            index = std::strtoul(std::string(name.substr(5, 5)).c_str(), nullptr, 10);
            if (index < 1 || index > files || seenFile[index - 1] || type != 0x4A504547 ||
                size != fileBytes(index))
                wrong = true;
            else
                seenFile[index - 1] = true;
        } else if (name.starts_with("Album-") && name.size() == 7) {
            index = static_cast<unsigned long>(name[6] - '0');
            if (index >= kAlbums || seenAlbum[index] || type != 0x666C6472 || size != index)
                wrong = true;
            else
                seenAlbum[index] = true;
        } else {
            wrong = true;
        }
    });
    l.complete =
        !wrong && l.entries == files + kAlbums && l.fieldCount == l.entries &&
        (!checkAll || (std::all_of(seenFile.begin(), seenFile.end(), [](bool b) { return b; }) &&
                       std::all_of(seenAlbum.begin(), seenAlbum.end(), [](bool b) { return b; })));
    return l;
}

// The kernel's part of a listing, done here: read the folder and stat every entry, as the
// server must. Milliseconds, or -1.
double readAndStat(const std::string& folder, size_t& entries) {
    auto start = Clock::now();
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return -1;
    entries = 0;
    while (const dirent* item = ::readdir(d)) {
        struct stat st {};
        if (item->d_name[0] != '.' && ::fstatat(::dirfd(d), item->d_name, &st, 0) == 0)
            ++entries;
    }
    ::closedir(d);
    return msSince(start);
}

struct Figures {
    size_t count = 0;
    double median = 0, p90 = 0, p99 = 0, max = 0;
};

Figures figuresOf(std::vector<double> samples) {
    Figures f;
    f.count = samples.size();
    if (samples.empty())
        return f;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    f.median = at(0.5);
    f.p90 = at(0.9);
    f.p99 = at(0.99);
    f.max = samples.back();
    return f;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    size_t files = 10000;
    double seconds = 3, chatGapMs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server")
            program = argv[i + 1];
        else if (a == "--files")
            files = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--chat-gap")
            chatGapMs = std::atof(argv[i + 1]);
    }
    if (files < 1 || files > 65000) {
        std::fprintf(stderr, "--files must be 1 to 65000\n");
        return 1;
    }
    if (!(chatGapMs >= 0.05)) {
        std::fprintf(stderr, "--chat-gap must be at least 0.05 ms\n");
        return 1;
    }
    const std::string password = "qorvu"; // the default admin password

    ServerUnderTest server(program, "max_client_per_addr=10\n");
    const std::string pictures = server.folder() + "/files/Pictures/";
    auto made = Clock::now();
    bool written = ::mkdir(pictures.c_str(), 0755) == 0;
    for (size_t i = 1; written && i <= files; ++i)
        written = writeFile(pictures + fileName(i), fileBytes(i));
    for (size_t k = 0; written && k < kAlbums; ++k) {
        std::string album = pictures + "Album-" + std::to_string(k) + "/";
        written = ::mkdir(album.c_str(), 0755) == 0;
        for (size_t j = 0; written && j < k; ++j)
            written = writeFile(album + "photo-" + std::to_string(j) + ".jpg", 3);
    }
    if (!written || !writeFile(server.folder() + "/files/Readme.txt", 12)) {
        std::fprintf(stderr, "could not make the files: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%zu files and %zu sub-folders made in %.0f ms\n", files, kAlbums, msSince(made));

    Client lister(server.port()), chatter(server.port());
    if (!lister.connected() || !chatter.connected()) {
        std::fprintf(stderr, "connect failed: %s\n", std::strerror(errno));
        return 1;
    }
    uint16_t chatterId = 0;
    if (!logIn(lister, "lister", password) || !(chatterId = logIn(chatter, "chatter", password))) {
        std::fprintf(stderr, "login as admin failed\n");
        return 1;
    }

    bool correct = true;
    uint32_t listTask = 100;
    const std::string listPictures = hotlineTransaction(200, 0, {{202, folderPath({"Pictures"})}});
    // One listing: the time from the send to the last byte of the reply.
    auto listOnce = [&](bool checkAll, Listing& got) {
        std::string request = listPictures;
        uint32_t task = ++listTask;
        for (int b = 0; b < 4; ++b)
            request[4 + b] = static_cast<char>(task >> (24 - 8 * b));
        Transaction t;
        auto start = Clock::now();
        if (!lister.send(request) || !lister.replyTo(task, t))
            return -1.0;
        double ms = msSince(start);
        got = t.error() == 0 ? readListing(t, files, checkAll) : Listing{};
        return ms;
    };

    // The root, without field 202: Pictures and Readme.txt, Pictures with its item count.
    {
        Transaction t;
        bool rootRight = false;
        size_t rootEntries = 0;
        if (lister.send(hotlineTransaction(200, 3, {})) && lister.replyTo(3, t)) {
            t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
                if (id != 200 || length < 20)
                    return;
                ++rootEntries;
                std::string_view name(reinterpret_cast<const char*>(p + 20), be16(p + 18));
                if (name == "Pictures" && be32(p) == 0x666C6472 && be32(p + 8) == files + kAlbums)
                    rootRight = true;
            });
        }
        std::printf("root listing: %zu entries, Pictures with %zu items: %s\n", rootEntries,
                    files + kAlbums, rootRight && rootEntries == 2 ? "yes" : "NO");
        correct = correct && rootRight && rootEntries == 2;
    }

    // Phase 1: listing alone.
    Listing first;
    double firstMs = listOnce(true, first);
    if (firstMs < 0 || !first.complete) {
        std::fprintf(stderr, "the first listing is wrong: %zu entries, %zu fields\n", first.entries,
                     first.fieldCount);
        return 1;
    }
    for (int i = 0; i < 3; ++i) { // warm up
        Listing l;
        listOnce(false, l);
    }
    std::vector<double> alone;
    size_t incomplete = 0;
    auto phaseEnd = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < phaseEnd || alone.size() < 10) {
        Listing l;
        double ms = listOnce(alone.size() % 16 == 0, l);
        if (ms < 0) {
            std::fprintf(stderr, "no listing reply\n");
            return 1;
        }
        alone.push_back(ms);
        if (!l.complete)
            ++incomplete;
    }

    // For comparison: the same folder read and every entry stat'ed by this process.
    std::vector<double> kernel;
    for (int i = 0; i < 20; ++i) {
        size_t entries = 0;
        double ms = readAndStat(pictures, entries);
        if (ms >= 0 && entries == files + kAlbums)
            kernel.push_back(ms);
    }

    // Phases 2 and 3: the chatter's round trip, alone and beside the listing loop. Lines leave
    // at random moments (exponential gaps, mean --chat-gap), each whether or not the previous
    // one is back: a line that waited for its predecessor would be sent just after a listing
    // ended and wait for the whole next one, every time.
    std::mt19937 random(12345);
    std::exponential_distribution<double> gap(1.0 / chatGapMs);
    uint64_t sequence = 0;
    std::vector<std::atomic<int64_t>> sentAt(1 << 16);
    auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    };
    auto chatFor = [&](double duration, std::vector<double>& out) {
        const std::string prefix = "round trip ";
        uint64_t first = sequence + 1;
        std::atomic<uint64_t> sent{0}, received{0};
        std::atomic<bool> sending{true}, broken{false};
        std::thread reader([&] {
            Transaction t;
            while (!broken && (sending || received < sent)) {
                if (!chatter.next(t)) {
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
                    if (size_t at = text.rfind(prefix); id == 101 && at != text.npos)
                        seq = std::strtoull(std::string(text.substr(at + prefix.size())).c_str(),
                                            nullptr, 10);
                });
                if (from != chatterId || seq < first)
                    continue;
                int64_t at = sentAt[seq % sentAt.size()].load(std::memory_order_acquire);
                out.push_back(static_cast<double>(nowNs() - at) / 1e6);
                received++;
            }
        });
        auto end = Clock::now() + std::chrono::duration<double>(duration);
        auto next = Clock::now();
        while (!broken) {
            next += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(gap(random)));
            if (next >= end)
                break;
            std::this_thread::sleep_until(next);
            uint64_t seq = ++sequence;
            std::string line = hotlineTransaction(105, static_cast<uint32_t>(seq),
                                                  {{101, prefix + std::to_string(seq)}});
            sentAt[seq % sentAt.size()].store(nowNs(), std::memory_order_release);
            if (!chatter.send(line))
                broken = true;
            sent++;
        }
        sending = false;
        reader.join(); // every line back, or a read that timed out
        return !broken && received == sent;
    };
    std::vector<double> chatAlone, chatBeside, listingBeside;
    if (!chatFor(0.3, chatAlone)) { // warm up
        std::fprintf(stderr, "no chat line came back\n");
        return 1;
    }
    chatAlone.clear();
    bool chatted = chatFor(seconds, chatAlone);

    std::atomic<bool> stop{false};
    std::atomic<size_t> besideIncomplete{0};
    bool listerFailed = false;
    std::thread loop([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            Listing l;
            double ms = listOnce(false, l);
            if (ms < 0) {
                listerFailed = true;
                return;
            }
            listingBeside.push_back(ms);
            if (!l.complete)
                besideIncomplete++;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the loop is running
    chatted = chatFor(seconds, chatBeside) && chatted;
    stop = true;
    loop.join();
    if (!chatted || listerFailed) {
        std::fprintf(stderr, "a round trip or a listing got no answer\n");
        return 1;
    }
    incomplete += besideIncomplete.load();

    Figures l1 = figuresOf(alone), l2 = figuresOf(listingBeside);
    Figures c1 = figuresOf(chatAlone), c2 = figuresOf(chatBeside), k = figuresOf(kernel);
    std::printf("\nfolder of %zu files + %zu sub-folders, %.1f s per phase\n", files, kAlbums,
                seconds);
    std::printf("reply: %zu entries, %zu bytes; first listing (cold) %.2f ms\n", first.entries,
                first.bytes, firstMs);
    std::printf("every reply complete             %s (%zu incomplete)\n",
                incomplete == 0 ? "yes" : "NO", incomplete);
    std::printf("listing alone        %6zu times  median %.2f ms  p90 %.2f ms  max %.2f ms  %s\n",
                l1.count, l1.median, l1.p90, l1.max,
                l1.median < 50 ? "(floor 50 ms: met)" : "(floor 50 ms: MISSED)");
    std::printf("readdir + fstatat    %6zu times  median %.2f ms  (here, no server)\n", k.count,
                k.median);
    std::printf("listing beside chat  %6zu times  median %.2f ms  p90 %.2f ms  max %.2f ms\n",
                l2.count, l2.median, l2.p90, l2.max);
    std::printf("chat, nobody listing %6zu lines  median %.3f ms  p99 %.3f ms  max %.2f ms\n",
                c1.count, c1.median, c1.p99, c1.max);
    std::printf("chat, listing loop   %6zu lines  median %.3f ms  p99 %.3f ms  max %.2f ms  %s\n",
                c2.count, c2.median, c2.p99, c2.max,
                c2.median < 10 ? "(floor 10 ms: met)" : "(floor 10 ms: MISSED)");
    // A line that arrives during one listing and is still unanswered after the longest one
    // waited behind two.
    size_t twice = static_cast<size_t>(std::count_if(chatBeside.begin(), chatBeside.end(),
                                                     [&](double ms) { return ms > l2.max; }));
    std::printf("chat lines slower than the slowest listing  %zu (%.1f%%)\n", twice,
                100.0 * static_cast<double>(twice) / static_cast<double>(chatBeside.size()));
    correct = correct && incomplete == 0;
    return correct ? 0 : 1;
}
