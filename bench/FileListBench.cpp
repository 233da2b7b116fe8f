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
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kAlbums = 5; // sub-folders of Pictures; Album-k holds k files

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
    const std::string password = ServerUnderTest::kAdminPassword;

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

    HotlineClient lister(server.port()), chatter(server.port());
    uint16_t chatterId = logInWorkerAndChatter(lister, "lister", chatter, password);
    if (chatterId == 0)
        return 1;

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
    // at random moments (mean --chat-gap), each whether or not the previous one is back.
    ChatRoundTrips chat(chatter, chatterId, chatGapMs);
    std::vector<double> chatAlone, chatBeside, listingBeside;
    size_t besideIncomplete = 0;
    bool ok = chatAloneAndBeside(chat, seconds, [&] {
        Listing l;
        double ms = listOnce(false, l);
        if (ms < 0)
            return false;
        listingBeside.push_back(ms);
        if (!l.complete)
            ++besideIncomplete;
        return true;
    }, chatAlone, chatBeside);
    if (!ok) {
        std::fprintf(stderr, "a round trip or a listing got no answer\n");
        return 1;
    }
    incomplete += besideIncomplete;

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
