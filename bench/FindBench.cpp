// Searching a large tree with the chat command `/find` on a real server, and what it costs
// everybody else. The server's files/ holds N empty files in folders of P (defaults: 100,000 in
// 1,000 folders of 100), three levels deep: files/Area-000/Shelf-0/box-00000/track-0000000.dat.
// A few files, spread evenly through the tree, are named needle-<n>.txt; the search text is
// "needle", so the walk reads every folder and the answer lists every needle. Phases:
//   1. one client sends "/find needle" (105, field 101) and times the answer: from the send to
//      the result line (106 without a sender, after the "searching" notice); the first search
//      is reported alone, then --runs more give the median; every answer is checked line by
//      line against the needles in walk order;
//   2. for comparison, the benchmark walks the same tree itself (readdir, names sorted);
//   3. a second client sends public chat (105) at random moments and times each of its own lines
//      coming back (106): the round trip with nobody searching;
//   4. the same round trip while the first client searches back to back (one command runs at a
//      time server-wide, so the searches follow one another).
//
//   find_bench [--server build/varnel-server] [--files N] [--per-folder P] [--needles K]
//              [--runs R] [--seconds S] [--chat-gap MS]
//   defaults: 100000 files, 100 per folder, 20 needles, 5 timed searches, 5 s per chat phase,
//   a chat line every 2 ms on average
//
// Both clients log in as the default administrator, which cannot be disconnected: the flood
// rule stays on and does not apply to them. The profile switches the commands on.
#include "BenchSupport.h"
#include "protocol/MessageTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// What the server allows one search (see the walk's limits): entries read, and time.
constexpr uint64_t kEntryBudget = 1000000;
constexpr double kTimeBudgetMs = 10000;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The tree: leaf folder i sits at Area-<i/100>/Shelf-<i/10 % 10>/box-<i>; names are padded so
// that name order is number order, which makes the walk order the order of the file numbers.
std::string leafPath(size_t leaf) {
    char path[64];
    std::snprintf(path, sizeof path, "/Area-%03zu/Shelf-%zu/box-%05zu/", leaf / 100, leaf / 10 % 10,
                  leaf);
    return path;
}

std::string fileName(size_t i, bool needle) {
    char name[32];
    std::snprintf(name, sizeof name, needle ? "needle-%07zu.txt" : "track-%07zu.dat", i);
    return name;
}

struct Tree {
    size_t files = 0, folders = 0;    // folders: every level, the root not counted
    std::vector<std::string> needles; // shown paths, in walk order
};

// Makes the tree below root (which exists); false with errno on failure.
bool makeTree(const std::string& root, size_t files, size_t perFolder, size_t needleCount,
              Tree& tree) {
    const size_t leaves = (files + perFolder - 1) / perFolder;
    const size_t needleEvery = files / needleCount;
    std::string lastArea, lastShelf;
    for (size_t leaf = 0; leaf < leaves; ++leaf) {
        const std::string path = leafPath(leaf);
        const std::string area = path.substr(0, path.find('/', 1) + 1);
        const std::string shelf = path.substr(0, path.find('/', area.size()) + 1);
        for (const std::string* level : {&area, &shelf, &path}) {
            if ((level == &area && *level == lastArea) || (level == &shelf && *level == lastShelf))
                continue;
            if (::mkdir((root + *level).c_str(), 0755) != 0)
                return false;
            ++tree.folders;
        }
        lastArea = area;
        lastShelf = shelf;
        for (size_t i = leaf * perFolder; i < std::min(files, (leaf + 1) * perFolder); ++i) {
            // The needles sit in the middle of their stretch of files, not at a folder's start.
            const bool needle =
                i % needleEvery == needleEvery / 2 && tree.needles.size() < needleCount;
            const std::string name = fileName(i, needle);
            int fd =
                ::open((root + path + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::close(fd) != 0)
                return false;
            if (needle)
                tree.needles.push_back(path + name);
            ++tree.files;
        }
    }
    return true;
}

// The tree walked by this process as the search walks it (every folder read whole, its names
// sorted, sub-folders entered in order): the system's share of a search. Entries read.
uint64_t walk(int folder) {
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return 0;
    }
    uint64_t entries = 0;
    std::vector<std::pair<std::string, bool>> items;
    while (const dirent* item = ::readdir(dir)) {
        ++entries;
        if (item->d_name[0] != '.')
            items.emplace_back(item->d_name, item->d_type == DT_DIR);
    }
    std::sort(items.begin(), items.end());
    for (const auto& [name, isFolder] : items) {
        int sub = isFolder ? ::openat(::dirfd(dir), name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
        if (sub >= 0)
            entries += walk(sub);
    }
    ::closedir(dir);
    return entries;
}

// A command answer as the server writes it: one notice line per text.
std::string notice(std::string_view text) {
    return MessageTable::text(202) + std::string(text) + MessageTable::text(203);
}

enum class Answer { Right, Wrong, Busy, None };

// One "/find" by client: milliseconds from the send to the result line, or -1 when no answer
// came. Other clients' chat (106 with a sender) is passed by.
double searchOnce(HotlineClient& client, const std::string& text, const std::string& expected,
                  Answer& answer, double& noticeMs) {
    static const std::string searching = notice(MessageTable::text(217));
    static const std::string busy = notice(MessageTable::text(213));
    static uint32_t task = 1000;
    const std::string line = hotlineTransaction(105, ++task, {{101, "/find " + text}});
    answer = Answer::None;
    noticeMs = -1;
    auto start = Clock::now();
    if (!client.send(line))
        return -1;
    Transaction t;
    while (client.next(t)) {
        if (t.isReply() || t.type() != 106)
            continue;
        bool fromUser = false;
        std::string_view body;
        t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
            if (id == 103)
                fromUser = true;
            else if (id == 101)
                body = std::string_view(reinterpret_cast<const char*>(p), length);
        });
        if (fromUser)
            continue;
        if (noticeMs < 0 && body == searching) {
            noticeMs = msSince(start);
            continue;
        }
        double ms = msSince(start);
        answer = body == busy ? Answer::Busy : body == expected ? Answer::Right : Answer::Wrong;
        if (answer == Answer::Wrong)
            std::fprintf(stderr, "unexpected answer (%zu bytes): %.200s\n", body.size(),
                         std::string(body).c_str());
        return ms;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    size_t files = 100000, perFolder = 100, needles = 20;
    int runs = 5;
    double seconds = 5, chatGapMs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server")
            program = argv[i + 1];
        else if (a == "--files")
            files = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--per-folder")
            perFolder = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--needles")
            needles = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--chat-gap")
            chatGapMs = std::atof(argv[i + 1]);
    }
    if (files < 100 || files > 2000000 || perFolder < 1 || perFolder > 10000) {
        std::fprintf(stderr, "--files must be 100 to 2000000, --per-folder 1 to 10000\n");
        return 1;
    }
    if (needles < 1 || needles > 30 || needles > files) {
        std::fprintf(stderr, "--needles must be 1 to 30 (the answer lists at most 30)\n");
        return 1;
    }
    if (runs < 1 || runs > 100 || !(seconds > 0 && seconds <= 60) || !(chatGapMs >= 0.05)) {
        std::fprintf(stderr, "--runs 1 to 100, --seconds up to 60, --chat-gap at least 0.05 ms\n");
        return 1;
    }
    const std::string password = ServerUnderTest::kAdminPassword;

    ServerUnderTest server(program, "command_check=1\nmax_client_per_addr=10\n");
    const std::string root = server.folder() + "/files";
    Tree tree;
    auto made = Clock::now();
    if (!makeTree(root, files, perFolder, needles, tree)) {
        std::fprintf(stderr, "could not make the files: %s\n", std::strerror(errno));
        return 1;
    }
    const double madeMs = msSince(made);
    // Every folder holds "." and "..", which the walk reads too.
    const uint64_t entriesRead = tree.files + 3 * tree.folders + 2;
    std::printf("%zu files (%zu needles) in %zu folders made in %.0f ms; a search reads %llu "
                "entries\n",
                tree.files, tree.needles.size(), tree.folders, madeMs,
                static_cast<unsigned long long>(entriesRead));

    std::string expected = notice(MessageTable::text(219));
    for (const std::string& path : tree.needles)
        expected += notice(path);

    HotlineClient searcher(server.port()), chatter(server.port());
    uint16_t chatterId = logInWorkerAndChatter(searcher, "searcher", chatter, password);
    if (chatterId == 0)
        return 1;

    // Phase 1: searching alone.
    size_t wrong = 0, busy = 0;
    std::vector<double> noticeTimes;
    auto search = [&](std::vector<double>* into) {
        Answer answer;
        double noticeMs = 0;
        double ms = searchOnce(searcher, "needle", expected, answer, noticeMs);
        if (ms < 0)
            return false;
        if (answer == Answer::Busy)
            ++busy;
        else if (answer != Answer::Right)
            ++wrong;
        else if (into)
            into->push_back(ms);
        if (noticeMs >= 0)
            noticeTimes.push_back(noticeMs);
        return true;
    };
    std::vector<double> first, alone;
    if (!search(&first) || first.empty()) {
        std::fprintf(stderr, "the first search got no right answer\n");
        return 1;
    }
    for (int i = 0; i < runs; ++i)
        if (!search(&alone)) {
            std::fprintf(stderr, "a search got no answer\n");
            return 1;
        }

    // Phase 2: the same walk, done here.
    std::vector<double> walks;
    uint64_t walked = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        walked = fd >= 0 ? walk(fd) : 0;
        walks.push_back(msSince(start));
    }

    // Phases 3 and 4: the chatter's round trip, alone and beside the search loop.
    ChatRoundTrips chat(chatter, chatterId, chatGapMs);
    std::vector<double> chatAlone, chatBeside, besideSearches;
    if (!chatAloneAndBeside(
            chat, seconds, [&] { return search(&besideSearches); }, chatAlone, chatBeside)) {
        std::fprintf(stderr, "a round trip or a search got no answer\n");
        return 1;
    }

    Figures s1 = figuresOf(alone), s2 = figuresOf(besideSearches), w = figuresOf(walks);
    Figures n = figuresOf(noticeTimes);
    Figures c1 = figuresOf(chatAlone), c2 = figuresOf(chatBeside);
    const bool budgetHit = entriesRead > kEntryBudget || first.front() >= kTimeBudgetMs ||
                           s1.max >= kTimeBudgetMs || s2.max >= kTimeBudgetMs;
    std::printf("\n%zu files in %zu folders (%zu per leaf folder), %zu needles, %.1f s per chat "
                "phase\n",
                tree.files, tree.folders, perFolder, tree.needles.size(), seconds);
    std::printf("answer: %zu bytes, %zu paths; every answer right     %s (%zu wrong, %zu busy)\n",
                expected.size(), tree.needles.size(), wrong + busy == 0 ? "yes" : "NO", wrong,
                busy);
    std::printf("budget (%llu entries or %.0f s) hit                  %s (%llu entries read)\n",
                static_cast<unsigned long long>(kEntryBudget), kTimeBudgetMs / 1000,
                budgetHit ? "YES" : "no", static_cast<unsigned long long>(entriesRead));
    std::printf("\"searching\" notice   %6zu times  median %.3f ms  max %.2f ms\n", n.count,
                n.median, n.max);
    std::printf("first search (tree just made)        %.1f ms\n", first.front());
    std::printf("search alone         %6zu times  median %.1f ms  p90 %.1f ms  max %.1f ms\n",
                s1.count, s1.median, s1.p90, s1.max);
    std::printf("walk here, no server %6zu times  median %.1f ms  (%llu entries)\n", w.count,
                w.median, static_cast<unsigned long long>(walked));
    std::printf("search beside chat   %6zu times  median %.1f ms  p90 %.1f ms  max %.1f ms\n",
                s2.count, s2.median, s2.p90, s2.max);
    std::printf("chat, nobody searching %4zu lines  median %.3f ms  p99 %.3f ms  max %.2f ms\n",
                c1.count, c1.median, c1.p99, c1.max);
    std::printf("chat, search loop    %6zu lines  median %.3f ms  p99 %.3f ms  max %.2f ms  %s\n",
                c2.count, c2.median, c2.p99, c2.max,
                c2.median < 10 ? "(floor 10 ms: met)" : "(floor 10 ms: MISSED)");
    std::printf("removing the tree...\n");
    return wrong + busy == 0 && !budgetHit ? 0 : 1;
}
