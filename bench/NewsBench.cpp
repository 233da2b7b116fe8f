// Threaded news on a real server, and what it costs everybody else. Phases:
//   1. one client fills the category General with N articles (posts 16 in flight);
//   2. it lists General (371) over and over: the time from the send to the last byte of the
//      reply, every reply checked (within one field, the newest article last);
//   3. a second client sends public chat (105) at random moments and times each of its own lines
//      coming back (106): the round trip with nobody using the news, then while the first client
//      lists General back to back;
//   4. the same round trip while the first client posts bursts of B articles to another
//      category, each burst timed from its first send to its last answer.
//
//   news_bench [--server build/varnel-server] [--articles N] [--burst B] [--seconds S]
//              [--chat-gap MS]
//   defaults: 10000 articles, bursts of 1000, 3 s per phase, a chat line every 2 ms on average
//
// Both clients log in as the administrator, which cannot be disconnected: the flood rule stays
// on and does not apply to them.
#include "BenchSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

// Requests of one client the server runs at once.
constexpr unsigned kInFlight = 16;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Posts count articles to the category at path, kInFlight at a time; false on a refusal or a
// missing answer.
bool postMany(HotlineClient& c, const std::string& path, size_t count, uint32_t& task) {
    auto postRequest = [&](size_t n) {
        std::string title = "article " + std::to_string(n);
        std::string body = "The text of " + title + ", long enough to be a short article.";
        return hotlineTransaction(410, ++task, {{325, path}, {328, title}, {333, body}});
    };
    size_t sent = 0, answered = 0;
    for (; sent < count && sent < kInFlight; ++sent)
        if (!c.send(postRequest(sent)))
            return false;
    Transaction t;
    while (answered < count) {
        if (!c.next(t))
            return false;
        if (!t.isReply())
            continue;
        if (t.error() != 0)
            return false;
        ++answered;
        if (sent < count && !c.send(postRequest(sent++)))
            return false;
    }
    return true;
}

// One article list: milliseconds from the send to the whole reply, or -1; listed gets the
// number of articles in it and last the id of the last one.
double listOnce(HotlineClient& c, const std::string& path, uint32_t& task, uint32_t& listed,
                uint32_t& last) {
    uint32_t mine = ++task;
    Transaction t;
    auto start = Clock::now();
    if (!c.send(hotlineTransaction(371, mine, {{325, path}})) || !c.replyTo(mine, t) ||
        t.error() != 0)
        return -1;
    double ms = msSince(start);
    listed = 0;
    last = 0;
    t.forEachField([&](uint16_t id, const uint8_t* p, uint16_t length) {
        if (id != 321 || length < 10)
            return;
        listed = be32(p + 4);
        // Walk to the last entry: id, date, parent, flags, flavors, title, poster, flavor, size.
        size_t at = 8 + 1 + p[8];
        at += 1 + p[at];
        for (uint32_t i = 0; i < listed && at + 22 <= length; ++i) {
            last = be32(p + at);
            at += 22;
            at += 1 + p[at];
            at += 1 + p[at];
            at += 1 + p[at] + 2;
        }
    });
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    Options options(argc, argv, {"--server", "--articles", "--burst", "--seconds", "--chat-gap"});
    const std::string program = options.text("--server", "build/varnel-server");
    const size_t articles = static_cast<size_t>(options.number("--articles", 10000));
    const size_t burst = static_cast<size_t>(options.number("--burst", 1000));
    const double seconds = options.number("--seconds", 3);
    const double chatGapMs = options.number("--chat-gap", 2);
    if (articles < 1 || burst < 1 || !(chatGapMs >= 0.05)) {
        std::fprintf(stderr, "--articles and --burst must be at least 1, --chat-gap 0.05 ms\n");
        return 1;
    }
    const std::string password = ServerUnderTest::kAdminPassword;
    ServerUnderTest server(program, "max_client_per_addr=10\nmax_news_articles=100000000\n"
                                    "max_threaded_news_size=4000000000\n");

    HotlineClient worker(server.port()), chatter(server.port());
    uint16_t chatterId = logInWorkerAndChatter(worker, "worker", chatter, password);
    if (chatterId == 0)
        return 1;
    uint32_t task = 100;
    const std::string general = folderPath({"General"});
    const std::string burstPath = folderPath({"Burst"});
    Transaction t;
    if (!worker.send(hotlineTransaction(382, ++task, {{322, "Burst"}})) ||
        !worker.replyTo(task, t) || t.error() != 0) {
        std::fprintf(stderr, "could not make the category Burst\n");
        return 1;
    }

    // Phase 1.
    auto filling = Clock::now();
    if (!postMany(worker, general, articles, task)) {
        std::fprintf(stderr, "a post was refused or not answered\n");
        return 1;
    }
    double fillMs = msSince(filling);

    // Phase 2.
    bool correct = true;
    uint32_t listed = 0, last = 0;
    std::vector<double> listAlone;
    auto phaseEnd = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < phaseEnd || listAlone.size() < 10) {
        double ms = listOnce(worker, general, task, listed, last);
        if (ms < 0) {
            std::fprintf(stderr, "no article list\n");
            return 1;
        }
        listAlone.push_back(ms);
        correct = correct && listed > 0 && last == articles; // the newest comes last
    }
    const uint32_t listedAlone = listed;

    // Phase 3.
    ChatRoundTrips chat(chatter, chatterId, chatGapMs);
    std::vector<double> chatAlone, chatBesideList, listBeside;
    bool ok = chatAloneAndBeside(
        chat, seconds,
        [&] {
            double ms = listOnce(worker, general, task, listed, last);
            listBeside.push_back(ms);
            return ms >= 0;
        },
        chatAlone, chatBesideList);

    // Phase 4.
    std::vector<double> unused, chatBesidePosts, bursts;
    ok = ok && chatAloneAndBeside(
                   chat, seconds,
                   [&] {
                       auto start = Clock::now();
                       if (!postMany(worker, burstPath, burst, task))
                           return false;
                       bursts.push_back(msSince(start));
                       return true;
                   },
                   unused, chatBesidePosts);
    if (!ok) {
        std::fprintf(stderr, "a chat line, a list or a post got no answer\n");
        return 1;
    }

    Figures l1 = figuresOf(listAlone), l2 = figuresOf(listBeside), b = figuresOf(bursts);
    Figures c1 = figuresOf(chatAlone), c2 = figuresOf(chatBesideList),
            c3 = figuresOf(chatBesidePosts);
    std::printf("\ncategory of %zu articles; %.1f s per phase\n", articles, seconds);
    std::printf("filling                %zu posts in %.0f ms (%.0f posts/s, %u in flight)\n",
                articles, fillMs, articles * 1000.0 / fillMs, kInFlight);
    std::printf("article list           %u newest articles in one field; every list right: %s\n",
                listedAlone, correct ? "yes" : "NO");
    std::printf("list alone        %6zu times  median %.2f ms  p90 %.2f ms  max %.2f ms  %s\n",
                l1.count, l1.median, l1.p90, l1.max,
                l1.median < 50 ? "(floor 50 ms: met)" : "(floor 50 ms: MISSED)");
    std::printf("list beside chat  %6zu times  median %.2f ms  p90 %.2f ms  max %.2f ms\n",
                l2.count, l2.median, l2.p90, l2.max);
    std::printf("burst of %zu posts %4zu times  median %.1f ms  max %.1f ms  (%.0f posts/s)\n",
                burst, b.count, b.median, b.max, b.median > 0 ? burst * 1000.0 / b.median : 0);
    std::printf("chat alone        %6zu lines  median %.3f ms  p99 %.3f ms\n", c1.count, c1.median,
                c1.p99);
    std::printf("chat beside lists %6zu lines  median %.3f ms  p99 %.3f ms  %s\n", c2.count,
                c2.median, c2.p99, c2.median < 10 ? "(floor 10 ms: met)" : "(floor 10 ms: MISSED)");
    std::printf("chat beside posts %6zu lines  median %.3f ms  p99 %.3f ms  %s\n", c3.count,
                c3.median, c3.p99, c3.median < 10 ? "(floor 10 ms: met)" : "(floor 10 ms: MISSED)");
    return correct ? 0 : 1;
}
