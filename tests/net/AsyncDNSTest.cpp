/*
 * Drives the lookup service with a scripted resolver and checks who is answered, in what order, on
 * which thread and under which lock. Tests queue requests with lookupHost and lookupAddress; the
 * service asks FakeResolver and passes outcomes to Recorder objects, which append them to the
 * fixture's AnswerLog. Tests that need a filled queue block one lookup first, add the others
 * behind it, then call release(). The fixture installs the resolver before it starts the service
 * and removes it after the stop. The last test uses the system resolver and compares its answers
 * with the hosts file.
 */
#include "net/AsyncDNS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Upper bound for each condition wait here, so a lost answer fails a test instead of hanging it.
constexpr auto kWaitLimit = 5s;

// One lock for the whole test program: a start with a different lock is refused while the service
// runs, so every caller must get this same object.
std::recursive_mutex& serverLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    in_addr in{networkOrder};
    return inet_ntop(AF_INET, &in, text, sizeof text);
}

// The inverse of dotted(): the result is in network byte order as well. Text that inet_pton
// rejects throws, so a mistyped table entry does not pass as an address.
uint32_t address(const std::string& dottedText) {
    in_addr in{};
    if (inet_pton(AF_INET, dottedText.c_str(), &in) != 1) {
        throw std::invalid_argument(dottedText);
    }
    return in.s_addr;
}

// Whether some thread other than the probing one holds the lock.
bool heldElsewhere(std::recursive_mutex& lock) {
    bool held = false;
    // The probe needs a thread of its own: try_lock on a recursive mutex succeeds again for the
    // thread that already owns it. The join makes held readable here without further locking.
    std::thread([&] {
        if (lock.try_lock()) {
            lock.unlock();
        } else {
            held = true;
        }
    }).join();
    return held;
}

struct Answer {
    std::string line; // "<who> host <name> <address|none>" or "<who> addr <text> '<name>'"
    std::thread::id thread;
    bool serverLockHeld;
};

// Every answer of every callback of a test, in arrival order.
class AnswerLog {
public:
    void add(Answer answer) {
        std::lock_guard lock(mLock);
        mAnswers.push_back(std::move(answer));
        mChanged.notify_all();
    }

    // Waits a few seconds at most until count answers have arrived.
    bool waitFor(size_t count) {
        std::unique_lock lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mAnswers.size() >= count; });
    }

    // Returns a copy made under the lock, so a test can walk it while the lookup thread still adds
    // answers.
    std::vector<Answer> answers() {
        std::lock_guard lock(mLock);
        return mAnswers;
    }

    // Reads through answers() and must not hold mLock itself: std::mutex is not recursive, so
    // locking it twice on one thread would deadlock.
    std::vector<std::string> lines() {
        std::vector<std::string> lines;
        for (const Answer& answer : answers()) {
            lines.push_back(answer.line);
        }
        return lines;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Answer> mAnswers;
};

// Writes each answer to the log; a thrower then throws.
class Recorder : public AsyncDNSCallback {
public:
    // Keeps a reference to the log, which therefore has to outlive the recorder.
    Recorder(std::string who, AnswerLog& log, bool throws = false)
        : mWho(std::move(who)), mLog(log), mThrows(throws) {}

    // Cancel before the members go, not only in the base destructor.
    ~Recorder() override { cancelLookups(this); }

    void hostResolved(const std::string& hostName, std::optional<uint32_t> address) override {
        note("host " + hostName + " " + (address ? dotted(*address) : "none"));
    }

    void addressResolved(const std::string& addressText, const std::string& hostName) override {
        note("addr " + addressText + " '" + hostName + "'");
    }

private:
    void note(const std::string& what) {
        // The entry is made before the throw below, so a thrower's answers count in waitFor() too.
        // The lock probe runs while the callback is still in progress, which shows whether the
        // service holds the server lock around it.
        mLog.add({mWho + " " + what, std::this_thread::get_id(), heldElsewhere(serverLock())});
        if (mThrows) {
            throw std::runtime_error("receiver failure");
        }
    }

    std::string mWho;
    AnswerLog& mLog;
    bool mThrows;
};

// Answers from fixed tables; the lookup of one chosen name blocks until release().
class FakeResolver : public LookupResolver {
public:
    // Set before the first request of a test.
    std::map<std::string, std::string> addresses = {
        {"alpha.test", "127.0.0.21"}, {"beta.test", "127.0.0.22"}, {"slow.test", "127.0.0.29"}};
    std::map<std::string, std::string> names = {{"127.1.2.3", "host.test"}};
    std::string blockOn;
    std::string throwOn;

    std::optional<uint32_t> forward(const std::string& hostName) override {
        // Entered before the table is searched, so a name without an entry is recorded too and can
        // also block or throw.
        enter(hostName);
        const auto found = addresses.find(hostName);
        if (found == addresses.end()) {
            return std::nullopt;
        }
        return address(found->second);
    }

    std::string reverse(uint32_t addr) override {
        const std::string text = dotted(addr);
        enter("reverse " + text);
        const auto found = names.find(text);
        return found == names.end() ? std::string() : found->second;
    }

    // Waits until the lookup of blockOn has begun.
    bool waitUntilBlocked() {
        std::unique_lock lock(mLock);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mBlocked; });
    }

    // The flag is never cleared: a release before the lookup starts lets it pass without waiting,
    // and a second release changes nothing.
    void release() {
        std::lock_guard lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

    // What the service asked for, in order ("name" or "reverse a.b.c.d").
    std::vector<std::string> asked() {
        std::lock_guard lock(mLock);
        return mAsked;
    }

private:
    void enter(const std::string& what) {
        std::unique_lock lock(mLock);
        mAsked.push_back(what);
        if (what == blockOn) {
            mBlocked = true;
            mChanged.notify_all();
            // The wait gives up mLock, so the test thread can call asked() and release()
            // meanwhile. If nobody releases it, the lookup goes on after the time limit.
            mChanged.wait_for(lock, kWaitLimit, [&] { return mReleased; });
        }
        if (what == throwOn) {
            throw std::runtime_error("resolver failure");
        }
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mAsked;
    bool mBlocked = false;
    bool mReleased = false;
};

class AsyncDNSTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLookupResolver(&mResolver);
        startLookupService(serverLock());
    }

    void TearDown() override {
        // Released before the stop, so a lookup left blocked by a failed assertion can finish at
        // once instead of sitting out its time limit.
        mResolver.release();
        stopLookupService();
        // The resolver is a member of the fixture, so the service must drop its pointer before the
        // fixture is destroyed.
        setLookupResolver(nullptr);
    }

    FakeResolver mResolver;
    AnswerLog mLog;
};

TEST_F(AsyncDNSTest, NumericNamesAreAnsweredAtOnceOnTheCallersThread) {
    Recorder r("r", mLog);
    // Three spellings of one address: in "0x7f.1" the last part fills the lower three bytes, and
    // 2130706433 is 127 * 2^24 + 1.
    for (const char* name : {"127.0.0.1", "0x7f.1", "2130706433"}) {
        lookupHost(name, &r);
    }
    Recorder thrower("t", mLog, true);
    // The receiver's exception must not reach the code that asked for the lookup, although the
    // callback runs inside this call.
    EXPECT_NO_THROW(lookupHost("127.0.0.21", &thrower));

    // No waiting: everything is there when lookupHost has returned.
    const std::vector<Answer> answers = mLog.answers();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{
                                "r host 127.0.0.1 127.0.0.1", "r host 0x7f.1 127.0.0.1",
                                "r host 2130706433 127.0.0.1", "t host 127.0.0.21 127.0.0.21"}));
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(mResolver.asked().empty());
}

TEST_F(AsyncDNSTest, AnswersArriveOnTheLookupThreadUnderTheServerLock) {
    Recorder r("r", mLog);
    lookupHost("alpha.test", &r);
    lookupAddress("127.1.2.3", &r);

    ASSERT_TRUE(mLog.waitFor(2));
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"r host alpha.test 127.0.0.21",
                                                      "r addr 127.1.2.3 'host.test'"}));
    const std::vector<Answer> answers = mLog.answers();
    EXPECT_NE(answers[0].thread, std::this_thread::get_id());
    // Host and address lookups share one thread, which is what keeps their answers in request
    // order.
    EXPECT_EQ(answers[1].thread, answers[0].thread);
    EXPECT_TRUE(answers[0].serverLockHeld);
    EXPECT_TRUE(answers[1].serverLockHeld);
}

TEST_F(AsyncDNSTest, RequestsAreAnsweredInOrderAndFailuresAnswerEmpty) {
    mResolver.blockOn = "slow.test";
    Recorder a("a", mLog);
    Recorder b("b", mLog);
    lookupHost("slow.test", &a);
    // Once the first lookup is known to be blocked, the five requests below must wait in the queue
    // together, so the order of the answers is really tested.
    ASSERT_TRUE(mResolver.waitUntilBlocked());
    lookupHost("missing.test", &a);
    lookupAddress("127.1.2.3", &b);
    lookupAddress("host.test", &b); // not numeric: no lookup at all
    lookupAddress("127.9.9.9", &a); // no name
    lookupHost("alpha.test", &b);
    mResolver.release();

    ASSERT_TRUE(mLog.waitFor(6));
    EXPECT_EQ(mLog.lines(),
              (std::vector<std::string>{"a host slow.test 127.0.0.29", "a host missing.test none",
                                        "b addr 127.1.2.3 'host.test'", "b addr host.test ''",
                                        "a addr 127.9.9.9 ''", "b host alpha.test 127.0.0.21"}));
    // Five lookups for six answers: the text that is not numeric gets its empty answer in its
    // turn, between its neighbours, without reaching the resolver.
    EXPECT_EQ(mResolver.asked(),
              (std::vector<std::string>{"slow.test", "missing.test", "reverse 127.1.2.3",
                                        "reverse 127.9.9.9", "alpha.test"}));
}

TEST_F(AsyncDNSTest, DestroyingACallbackDropsItsCurrentAndWaitingRequests) {
    mResolver.blockOn = "slow.test";
    auto a = std::make_unique<Recorder>("a", mLog);
    Recorder c("c", mLog);
    lookupHost("slow.test", a.get());
    ASSERT_TRUE(mResolver.waitUntilBlocked());
    lookupHost("alpha.test", a.get());
    lookupAddress("127.1.2.3", &c);
    lookupAddress("127.1.2.3", a.get());
    lookupHost("beta.test", &c);

    a.reset(); // while its lookup is under way
    mResolver.release();

    // Two answers are enough to wait for: beta.test was queued last, so an answer wrongly sent to
    // the destroyed recorder would already stand before it in the log.
    ASSERT_TRUE(mLog.waitFor(2));
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"c addr 127.1.2.3 'host.test'",
                                                      "c host beta.test 127.0.0.22"}));
    // The dropped requests are not even looked up: alpha.test is absent and the reverse lookup
    // appears once, for c. Only slow.test had already begun.
    EXPECT_EQ(mResolver.asked(),
              (std::vector<std::string>{"slow.test", "reverse 127.1.2.3", "beta.test"}));
}

TEST_F(AsyncDNSTest, CancelLookupsKeepsOtherObjectsRequestsAndLaterOnes) {
    mResolver.blockOn = "slow.test";
    Recorder a("a", mLog);
    Recorder b("b", mLog);
    lookupHost("slow.test", &b);
    ASSERT_TRUE(mResolver.waitUntilBlocked());
    lookupHost("alpha.test", &a);
    lookupAddress("127.1.2.3", &b);
    lookupAddress("127.1.2.3", &a);

    // Cancelling removes what is queued for this object at that moment and nothing later. The
    // beta.test request made next is answered, and b keeps both its blocked lookup and its waiting
    // one.
    cancelLookups(&a);
    lookupHost("beta.test", &a);
    mResolver.release();

    ASSERT_TRUE(mLog.waitFor(3));
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"b host slow.test 127.0.0.29",
                                                      "b addr 127.1.2.3 'host.test'",
                                                      "a host beta.test 127.0.0.22"}));
}

TEST_F(AsyncDNSTest, FailingReceiversAndResolverDoNotStopTheService) {
    mResolver.throwOn = "broken.test";
    Recorder thrower("t", mLog, true);
    Recorder r("r", mLog);
    lookupHost("alpha.test", &thrower);
    lookupHost("broken.test", &r); // the resolver throws: no answer
    lookupAddress("127.1.2.3", &thrower);
    lookupHost("beta.test", &r);

    // Four requests give three answers. The last one comes after two throwing callbacks and a
    // throwing resolver, so its arrival shows that the lookup thread survived them all.
    ASSERT_TRUE(mLog.waitFor(3));
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"t host alpha.test 127.0.0.21",
                                                      "t addr 127.1.2.3 'host.test'",
                                                      "r host beta.test 127.0.0.22"}));
}

TEST_F(AsyncDNSTest, StartingWithAnotherServerLockIsRefused) {
    std::recursive_mutex other;
    EXPECT_THROW(startLookupService(other), std::logic_error);
    // The service already runs since SetUp(); starting it again with the same lock is accepted.
    EXPECT_NO_THROW(startLookupService(serverLock()));
}

// Names the hosts file gives for IPv4 loopback lines: address -> names.
std::map<std::string, std::set<std::string>> loopbackHostEntries() {
    std::map<std::string, std::set<std::string>> entries;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        // Cuts off a trailing comment. Without a '#', find() returns npos and substr() keeps the
        // whole line.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string addr;
        std::string name;
        if (!(fields >> addr) || addr.rfind("127.", 0) != 0) {
            continue;
        }
        while (fields >> name) {
            entries[addr].insert(name);
        }
    }
    return entries;
}

// True when the system asks the hosts file before any name server.
bool hostsFileComesFirst() {
    std::ifstream config("/etc/nsswitch.conf");
    std::string line;
    while (std::getline(config, line)) {
        std::istringstream fields(line);
        std::string key;
        std::string first;
        if (fields >> key >> first && key == "hosts:") {
            // Only the first source counts: "hosts: files dns" gives true, "hosts: dns files"
            // gives false. A missing file or entry gives false as well, and the test that asks is
            // then skipped.
            return first == "files";
        }
    }
    return false;
}

TEST_F(AsyncDNSTest, SystemResolverAnswersLocalhostFromTheHostsFile) {
    const auto entries = loopbackHostEntries();
    std::set<std::string> localhostAddresses;
    for (const auto& [addr, hostNames] : entries) {
        if (hostNames.count("localhost") != 0) {
            localhostAddresses.insert(addr);
        }
    }
    if (!hostsFileComesFirst() || localhostAddresses.empty() || entries.count("127.0.0.1") == 0) {
        GTEST_SKIP() << "no loopback entries for localhost in the hosts file";
    }
    // Replaces the fixture's fake before the first request, so both lookups below go to the
    // system.
    setLookupResolver(nullptr);
    Recorder r("r", mLog);
    lookupHost("localhost", &r);
    lookupAddress("127.0.0.1", &r);

    ASSERT_TRUE(mLog.waitFor(2));
    const std::vector<std::string> lines = mLog.lines();
    const std::string hostPrefix = "r host localhost ";
    ASSERT_EQ(lines[0].rfind(hostPrefix, 0), 0u) << lines[0];
    // The hosts file may list localhost under several loopback addresses; any one of them is a
    // right answer.
    EXPECT_EQ(localhostAddresses.count(lines[0].substr(hostPrefix.size())), 1u) << lines[0];
    const std::string addrPrefix = "r addr 127.0.0.1 '";
    ASSERT_EQ(lines[1].rfind(addrPrefix, 0), 0u) << lines[1];
    const std::string name =
        lines[1].substr(addrPrefix.size(), lines[1].size() - addrPrefix.size() - 1);
    EXPECT_EQ(entries.at("127.0.0.1").count(name), 1u) << lines[1];
}

} // namespace
