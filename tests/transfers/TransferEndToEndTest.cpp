// Downloads through a running server: the request and its sizes, the bytes on the transfer
// port, the connections that name no transfer, the queue, the speed limit, the ratios and the
// time-outs.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "transfers/RateTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

using namespace transfertest;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 32 MiB that read as zeros: far more than the socket buffers on the way hold, so a download
// of it that its client does not read keeps running.
constexpr uint64_t kLargeSize = 32u << 20;

class DownloadTest : public TransferTest {};

TEST_F(DownloadTest, SendsTheHeaderAndTheFileFromTheResumeOffset) {
    startServer();
    const std::string abc = patterned(1000), photo = patterned(500, 1);
    file("abc", abc);
    file("Folder/photo.jpg", photo);
    file("empty", "");
    TestClient client = user("dl", {DownloadFile});
    const std::string nothing;

    struct Case {
        const char* what;
        std::string name;
        Path path;
        const std::string& bytes;
        std::optional<uint32_t> offset;
        bool raw;
        uint32_t announced;        // field 108 of the reply
        const char* type = "????"; // of the header, for a flattened download
        const char* creator = "????";
    } cases[] = {
        {"resumed at 200", "abc", {}, abc, 200, false, 800 + 3 + 130},
        {"whole, raw", "abc", {}, abc, std::nullopt, true, 1000},
        {"raw, the last byte", "abc", {}, abc, 999, true, 1},
        {"in a folder, its codes",
         "photo.jpg",
         {"Folder"},
         photo,
         0,
         false,
         500 + 9 + 130,
         "JPEG",
         "TVOD"},
        {"an empty file", "empty", {}, nothing, std::nullopt, false, 5 + 130},
        {"an empty file, raw", "empty", {}, nothing, std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ticket ticket = askDownload(client, c.name, c.path, c.offset, c.raw);
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        EXPECT_EQ(ticket.size, c.announced);
        TransferClient transfer = open(*ticket.reference);
        auto got = transfer.readUntilClosed(5000);
        ASSERT_TRUE(got) << "the connection did not end";
        EXPECT_EQ(got->size(), c.announced) << "the reply announced every byte that comes";
        const std::string expected = c.bytes.substr(c.offset.value_or(0));
        if (c.raw) {
            EXPECT_EQ(*got, expected);
            continue;
        }
        auto header = parseDownloadHeader(*got);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->infoSize, 74 + c.name.size());
        EXPECT_EQ(header->dataSize, expected.size());
        EXPECT_EQ(
            got->substr(0, header->length),
            downloadHeader(c.type, c.creator, c.name, static_cast<uint32_t>(expected.size())));
        EXPECT_EQ(got->substr(header->length), expected);
    }
    EXPECT_TRUE(idle());
    f.onServer([](HLServer& s) { EXPECT_GE(s.transfers().finishedDownloads().count, 4u); });
    EXPECT_TRUE(logged("varnel.log", "end_D/L"));
    EXPECT_TRUE(logged("download.log", "photo.jpg"));
}

TEST_F(DownloadTest, AnOpeningInPiecesIsAssembled) {
    startServer();
    file("abc", patterned(1000));
    TestClient client = user("dl", {DownloadFile});
    Ticket ticket = askDownload(client, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer;
    ASSERT_TRUE(transfer.connect(transferPort()));
    ASSERT_TRUE(transfer.sendHandshake(*ticket.reference, 0, {5, 7, 4}));
    EXPECT_EQ(transfer.readUntilClosed(5000), patterned(1000));
}

TEST_F(DownloadTest, RequestsThatCannotBeServedAreRefused) {
    startServer();
    writeFile(f.dir() / "data/rate.conf", "outside the shared files");
    file("abc", patterned(1000));
    sparseFile("huge", uint64_t{1} << 32);
    folder("Folder");
    file("drop boxes/bob/letter", "for bob");
    // CannotBeDisconnected: the table sends more requests a second than the flood rule allows.
    TestClient allowed = user("dl", {DownloadFile, CannotBeDisconnected});
    TestClient without = user("none", {CannotBeDisconnected});

    struct Case {
        const char* what;
        TestClient& client;
        HLPacket packet;
        std::optional<std::string> text; // none: any error text
    } cases[] = {
        {"without the privilege", without, downloadRequest(1, "abc", {}), text(118)},
        {"no such file", allowed, downloadRequest(2, "missing", {}), text(112)},
        {"no such folder", allowed, downloadRequest(3, "abc", {"missing"}), text(112)},
        {"a name that climbs out", allowed, downloadRequest(11, "../data/rate.conf", {}),
         text(112)},
        {"a path that climbs out", allowed, downloadRequest(12, "rate.conf", {"..", "data"}),
         text(112)},
        {"in another's drop box", allowed, downloadRequest(10, "letter", {"drop boxes", "bob"}),
         text(117)},
        {"the client holds it all", allowed, downloadRequest(4, "abc", {}, 1000),
         "You already have the complete file."},
        {"raw, the client holds it all", allowed, downloadRequest(5, "abc", {}, 1000, true),
         "You already have the complete file."},
        {"past the end", allowed, downloadRequest(6, "abc", {}, 1001), std::nullopt},
        {"4 GiB", allowed, downloadRequest(7, "huge", {}), std::nullopt},
        {"a folder", allowed, downloadRequest(8, "Folder", {}), kTaskError},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ticket ticket = ask(c.client, c.packet);
        ASSERT_TRUE(ticket.answered);
        EXPECT_EQ(ticket.errorCode, 1u);
        EXPECT_FALSE(ticket.reference);
        if (c.text) {
            EXPECT_EQ(ticket.error, c.text);
        } else {
            EXPECT_FALSE(ticket.error.value_or("").empty());
        }
    }
    f.onServer([](HLServer& s) { EXPECT_TRUE(s.transfers().waiting().empty()); });
}

// A connection that names no transfer of a user at its address is shut down before anything
// is sent, and the transfer it named (if any) is still there for its owner.
TEST_F(DownloadTest, ConnectionsThatNameNoTransferAreShutSilently) {
    startServer();
    file("abc", patterned(1000));
    TestClient client = user("dl", {DownloadFile}); // on 127.0.0.1
    TestClient second = user("dl2", {DownloadFile});
    Ticket ticket = askDownload(client, "abc", {}, std::nullopt, true);
    Ticket other = askDownload(second, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted() && other.accepted());
    const uint32_t unknown = *ticket.reference ^ *other.reference ^ 0x00A5A500u;

    struct Case {
        const char* what;
        std::string opening;
        const char* source;
    } cases[] = {
        {"reference 0", TransferClient::handshakeBytes(0, 0), nullptr},
        {"an unknown reference", TransferClient::handshakeBytes(unknown, 0), nullptr},
        {"another protocol word", "HTXG" + u32(*other.reference) + u32(0) + u32(0), nullptr},
        {"from an address without a user", TransferClient::handshakeBytes(*other.reference, 0),
         "127.0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TransferClient transfer;
        ASSERT_TRUE(transfer.connect(transferPort(), c.source));
        transfer.sendRaw(c.opening);
        auto start = Clock::now();
        EXPECT_EQ(transfer.readUntilClosed(2000), "");
        EXPECT_LT(Clock::now() - start, milliseconds(1500));
    }
    TransferClient transfer = open(*ticket.reference);
    EXPECT_EQ(transfer.readUntilClosed(5000), patterned(1000));
}

TEST_F(DownloadTest, TheLeechProbeBansItsAddress) {
    startServer();
    TestClient probe = user("probe", {DownloadFile}, "127.0.0.7");
    ASSERT_TRUE(probe.send(downloadRequest(1, "L33chxT3st", {})));
    EXPECT_TRUE(probe.waitClosed());
    bool banned = false;
    f.onServer(
        [&](HLServer& s) { banned = s.dataBase().isBanned("127.0.0.7", std::time(nullptr)); });
    EXPECT_TRUE(banned);
    TestClient again;
    ASSERT_TRUE(again.connect(f.port(), "127.0.0.7"));
    EXPECT_FALSE(again.handshake());
    f.onServer([](HLServer& s) { EXPECT_TRUE(s.transfers().waiting().empty()); });
}

TEST_F(DownloadTest, AnOpeningThatComesTooLateIsClosed) {
    TransferTimings timings = quickTimings();
    timings.handshake = milliseconds(300);
    startServer({}, timings);
    TestClient client = user("dl", {DownloadFile});

    TransferClient silent, partial;
    ASSERT_TRUE(silent.connect(transferPort()) && partial.connect(transferPort()));
    file("abc", patterned(1000));
    Ticket ticket = askDownload(client, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    partial.sendRaw(TransferClient::handshakeBytes(*ticket.reference, 0).substr(0, 15));
    auto start = Clock::now();
    EXPECT_EQ(silent.readUntilClosed(3000), "");
    EXPECT_EQ(partial.readUntilClosed(3000), "");
    EXPECT_GE(Clock::now() - start, milliseconds(200));

    // A transfer that opened in time is not cut off once that time has passed.
    sparseFile("large", kLargeSize);
    ticket = askDownload(client, "large", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = open(*ticket.reference);
    std::this_thread::sleep_for(milliseconds(500));
    auto got = transfer.readUntilClosed(10000, kLargeSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kLargeSize);
}

// max_download 1: one download runs, the others queue in the order they connected and learn
// their place, and every place that frees (a queued client leaves, the running download ends)
// moves those behind it up; the first of them starts.
TEST_F(DownloadTest, DownloadsBeyondTheLimitQueueInOrder) {
    startServer([](ServerConfig& c) { c.maxDownloads = 1; });
    sparseFile("large", kLargeSize);
    TestClient a = user("a", {DownloadFile}), b = user("b", {DownloadFile}),
               c = user("c", {DownloadFile}), d = user("d", {DownloadFile});
    Ticket ta = askDownload(a, "large", {}, std::nullopt, true);
    Ticket tb = askDownload(b, "large", {}, std::nullopt, true);
    Ticket tc = askDownload(c, "large", {}, std::nullopt, true);
    Ticket td = askDownload(d, "large", {}, std::nullopt, true);
    ASSERT_TRUE(ta.accepted() && tb.accepted() && tc.accepted() && td.accepted());

    auto expectPosition = [](TestClient& client, const Ticket& ticket, uint32_t position) {
        auto notice = client.waitFor(TranQueuePosition);
        ASSERT_TRUE(notice) << "no position " << position;
        EXPECT_EQ(notice->integer(FieldTransferRef), ticket.reference);
        EXPECT_EQ(notice->integer(FieldWaitingCount), position);
    };
    auto expectCounts = [&](size_t running, size_t queued) {
        EXPECT_TRUE(eventually([&](TransferCoordinator& t) {
            return t.runningDownloads().size() == running && t.downloadQueue().size() == queued;
        })) << running
            << " running and " << queued << " queued";
    };
    TransferClient xa = open(*ta.reference);
    expectCounts(1, 0);
    TransferClient xb = open(*tb.reference);
    expectPosition(b, tb, 1);
    TransferClient xc = open(*tc.reference);
    expectPosition(c, tc, 2);
    TransferClient xd = open(*td.reference);
    expectPosition(d, td, 3);
    EXPECT_TRUE(a.quietFor(100)) << "a running download gets no position";
    expectCounts(1, 3);
    EXPECT_FALSE(xc.readExactly(1, 100)) << "a queued download sends nothing";

    // The user information lists a queued download with its place in the whole queue.
    uint16_t cId = 0;
    f.onServer([&](HLServer& s) {
        for (const auto& client : s.clients())
            if (client->user().account.login == "c")
                cId = client->user().userId;
    });
    HLPacket info(TranGetUserInfo);
    info.addIntField(FieldUserId, cId, 2);
    ASSERT_TRUE(c.send(info));
    auto reply = c.waitFor(0);
    ASSERT_TRUE(reply);
    std::string text = reply->text(FieldData).value_or("");
    EXPECT_NE(text.find("\r__________ Downloads ___________\r\r2) large 32.0Mb\rnext spot in "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("___________ Uploads ____________\r\r")) << text;

    // The first queued client goes: the others move up.
    xb.close();
    expectPosition(c, tc, 1);
    expectPosition(d, td, 2);
    expectCounts(1, 2);

    // The running download breaks off: c runs, d moves up.
    xa.close();
    expectPosition(d, td, 1);
    EXPECT_TRUE(c.quietFor(100)) << "the download that starts gets no position";
    EXPECT_TRUE(logged("varnel.log", "stop_D/L"));

    // c reads to the end; then d runs.
    auto got = xc.readUntilClosed(10000, kLargeSize);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kLargeSize);
    EXPECT_TRUE(logged("varnel.log", "end_D/L"));
    EXPECT_TRUE(xd.readExactly(4096));
    expectCounts(1, 0);
    xd.close();
    EXPECT_TRUE(idle());
}

// A user who leaves takes their downloads along: the running one is shut down and a reference
// not yet used names nothing any more.
TEST_F(DownloadTest, ADownloaderWhoLeavesLosesItsDownloads) {
    startServer();
    sparseFile("large", kLargeSize);
    file("abc", patterned(1000));
    // Keeps a user at the address, so that only the reference can turn the late opening away.
    TestClient stays = user("stays", {DownloadFile});
    TestClient leaves = user("leaves", {DownloadFile});
    Ticket running = askDownload(leaves, "large", {}, std::nullopt, true);
    Ticket unused = askDownload(leaves, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(running.accepted() && unused.accepted());
    TransferClient transfer = openRunning(*running.reference);

    leaves.close();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(transfer.waitClosed());
    TransferClient late = open(*unused.reference);
    EXPECT_EQ(late.readUntilClosed(2000), "");
    f.onServer([](HLServer& s) { EXPECT_TRUE(s.transfers().waiting().empty()); });
}

// Stopping the server ends every transfer at once, whatever it is doing: running, queued,
// waiting for its opening, or receiving; the partial file keeps what came in.
TEST_F(DownloadTest, StoppingTheServerEndsEveryTransfer) {
    startServer([](ServerConfig& c) { c.maxDownloads = 1; });
    sparseFile("large", kLargeSize);
    folder("Uploads");
    TestClient a = user("a", {DownloadFile, UploadFile}), b = user("b", {DownloadFile});
    Ticket running = askDownload(a, "large", {}, std::nullopt, true);
    Ticket queued = askDownload(b, "large", {}, std::nullopt, true);
    ASSERT_TRUE(running.accepted() && queued.accepted());
    TransferClient xr = openRunning(*running.reference);
    TransferClient xq = open(*queued.reference);
    ASSERT_TRUE(b.waitFor(TranQueuePosition));
    const std::string stream = uploadStream("????", "part", patterned(50000));
    TransferClient xu = startUpload(a, "part", {"Uploads"}, stream, 30000);
    TransferClient silent;
    ASSERT_TRUE(silent.connect(transferPort()));

    auto start = Clock::now();
    f.stop();
    EXPECT_LT(Clock::now() - start, milliseconds(3000));
    for (TransferClient* t : {&xr, &xq, &xu, &silent})
        EXPECT_TRUE(t->waitClosed());
    const size_t header = uploadHeaderLength("part");
    EXPECT_EQ(fileContents(at("Uploads/part.hpf")), stream.substr(header, 30000 - header));
}

// A user runs one download at a time: a second request while one runs is refused, and one
// while the user's download is queued replaces that queued download.
TEST_F(DownloadTest, AUserHoldsOneDownloadAtATime) {
    startServer([](ServerConfig& c) { c.maxDownloads = 1; });
    sparseFile("large", kLargeSize);
    file("abc", patterned(1000));
    TestClient a = user("a", {DownloadFile}), b = user("b", {DownloadFile});
    Ticket ta = askDownload(a, "large", {}, std::nullopt, true);
    ASSERT_TRUE(ta.accepted());
    TransferClient xa = openRunning(*ta.reference);

    Ticket again = askDownload(a, "abc");
    EXPECT_EQ(again.errorCode, 1u);
    EXPECT_EQ(again.error, kTaskError);

    Ticket tb = askDownload(b, "large", {}, std::nullopt, true);
    ASSERT_TRUE(tb.accepted());
    TransferClient xb = open(*tb.reference);
    ASSERT_TRUE(b.waitFor(TranQueuePosition));
    Ticket replacement = askDownload(b, "abc", {}, std::nullopt, true);
    ASSERT_TRUE(replacement.accepted()) << replacement.error.value_or("no reply");
    EXPECT_EQ(xb.readUntilClosed(2000), "") << "the queued download is shut down";
    EXPECT_TRUE(eventually([](TransferCoordinator& t) { return t.downloadQueue().empty(); }));

    TransferClient xr = open(*replacement.reference);
    auto notice = b.waitFor(TranQueuePosition);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->integer(FieldTransferRef), replacement.reference);
    EXPECT_EQ(notice->integer(FieldWaitingCount), 1u);
    xa.close();
    EXPECT_EQ(xr.readUntilClosed(5000), patterned(1000));
}

TEST_F(DownloadTest, TheSpeedLimitPacesEachChunk) {
    // 65536 bits per second: 8192 bytes a second, so after each of the two full chunks of
    // this file the download pauses for about a second.
    startServer([](ServerConfig& c) { c.maxDownloadSpeed = 65536; });
    const std::string bytes = patterned(2 * 8192 + 100);
    file("paced", bytes);
    TestClient client = user("dl", {DownloadFile});
    Ticket ticket = askDownload(client, "paced", {}, std::nullopt, true);
    ASSERT_TRUE(ticket.accepted());
    auto start = Clock::now();
    TransferClient transfer = open(*ticket.reference);
    auto chunk = transfer.readExactly(8192, 1000);
    ASSERT_TRUE(chunk) << "the first chunk leaves at once";
    EXPECT_FALSE(transfer.readExactly(1, 700)) << "no byte before the pause has passed";
    auto rest = transfer.readUntilClosed(5000);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(rest);
    EXPECT_EQ(*chunk + *rest, bytes);
    EXPECT_GE(elapsed, milliseconds(1800));
    EXPECT_LT(elapsed, milliseconds(4500));
}

// A pause after a chunk (8 s at 1024 bytes a second) ends at once when the client closes, and
// when the server stops; what a client sends meanwhile does not end it.
TEST_F(DownloadTest, APauseEndsWhenTheClientClosesOrTheServerStops) {
    startServer([](ServerConfig& c) { c.maxDownloadSpeed = 8192; });
    file("paced", patterned(3 * 8192));
    TestClient a = user("a", {DownloadFile}), b = user("b", {DownloadFile});
    auto pausing = [&](TestClient& client) {
        Ticket ticket = askDownload(client, "paced", {}, std::nullopt, true);
        EXPECT_TRUE(ticket.accepted());
        TransferClient transfer = open(ticket.reference.value_or(0));
        EXPECT_TRUE(transfer.readExactly(8192, 2000)) << "no first chunk";
        return transfer;
    };
    auto running = [&](size_t count) {
        return [count](TransferCoordinator& t) { return t.runningDownloads().size() == count; };
    };
    TransferClient xa = pausing(a), xb = pausing(b);
    ASSERT_TRUE(eventually(running(2)));

    ASSERT_TRUE(xb.sendRaw("still here"));
    xa.close();
    EXPECT_TRUE(eventually(running(1), 1000)) << "the slot stays taken";
    EXPECT_TRUE(logged("varnel.log", "stop_D/L"));
    EXPECT_FALSE(xb.readExactly(1, 300)) << "b's pause goes on";
    f.onServer([](HLServer& s) { EXPECT_EQ(s.transfers().runningDownloads().size(), 1u); });

    auto start = Clock::now();
    f.stop();
    EXPECT_LT(Clock::now() - start, milliseconds(1500));
    EXPECT_TRUE(xb.waitClosed(1000));
}

// Ratios: alice is limited by a factor of 4 and pays for every chunk but a file's last with
// her credit; bob is not in the table.
class RatioTest : public TransferTest {
protected:
    void SetUp() override {
        writeFile(f.dir() / "data/rate.conf", "| limited logins\ralice:4\r");
        startServer([](ServerConfig& c) { c.useRate = true; });
    }
    std::string creditPath(const std::string& login) {
        return f.dir() / ("Users/" + login + "/rate.config");
    }
    static std::string creditBytes(uint64_t credit) {
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(credit >> (8 * i) & 0xFF);
        return bytes;
    }
};

TEST_F(RatioTest, DownloadsSpendTheCreditChunkByChunk) {
    // 20000 bytes leave in chunks of 8192, 8192 and 3616; each is paid before it leaves, and
    // the last, short one is free.
    const std::string bytes = patterned(20000);
    file("song.mp3", bytes);
    struct Case {
        const char* what;
        const char* login;
        std::optional<uint64_t> credit;      // none: no credit file
        size_t leaves;                       // bytes.size(): the download completes
        std::optional<uint64_t> creditAfter; // none: no credit file
    } cases[] = {
        {"enough credit", "alice", 100000, 20000, (4 * 100000 - 2 * 8192) / 4},
        {"no credit", "alice", 0, 0, 0},
        {"too little for the first chunk", "alice", 1000, 0, 0},
        {"enough for one chunk", "alice", 3000, 8192, 0},
        {"just enough: 16384 / 4, used up", "alice", 4096, 20000, 0},
        {"no credit file", "alice", std::nullopt, 0, std::nullopt},
        {"not limited", "bob", std::nullopt, 20000, std::nullopt},
    };
    f.createAccount("alice", {DownloadFile});
    f.createAccount("bob", {DownloadFile});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(creditPath(c.login));
        if (c.credit)
            writeFile(creditPath(c.login), creditBytes(*c.credit));
        TestClient client = f.connectListed(c.login, c.login);
        Ticket ticket = askDownload(client, "song.mp3", {}, std::nullopt, true);
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        TransferClient transfer = open(*ticket.reference);
        auto got = transfer.readUntilClosed(5000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), c.leaves);
        EXPECT_TRUE(*got == bytes.substr(0, c.leaves)) << "other bytes";
        if (c.leaves == bytes.size()) {
            EXPECT_TRUE(client.quietFor(100));
        } else {
            auto notice = client.waitFor(TranServerMessage);
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->text(FieldData), text(130));
            EXPECT_TRUE(client.waitClosed());
        }
        ASSERT_TRUE(idle());
        if (c.creditAfter) {
            EXPECT_EQ(fileContents(creditPath(c.login)), creditBytes(*c.creditAfter));
        } else {
            EXPECT_FALSE(fileExists(creditPath(c.login)));
        }
    }
}

// A large file leaves in chunks of half the send buffer, and its last chunk is longer than the
// free size: nothing leaves past the allowance, however the chunks fall.
TEST_F(RatioTest, ALargeFileNeverLeavesPastTheAllowance) {
    sparseFile("large", 2000000);
    f.createAccount("alice", {DownloadFile});
    for (uint64_t credit : {0, 100000}) {
        SCOPED_TRACE(credit);
        writeFile(creditPath("alice"), creditBytes(credit));
        TestClient client = f.connectListed("alice", "alice");
        Ticket ticket = askDownload(client, "large", {}, std::nullopt, true);
        ASSERT_TRUE(ticket.accepted());
        TransferClient transfer = open(*ticket.reference);
        auto got = transfer.readUntilClosed(5000);
        ASSERT_TRUE(got);
        EXPECT_LE(got->size(), 4 * credit);
        auto notice = client.waitFor(TranServerMessage);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->text(FieldData), text(130));
        EXPECT_TRUE(client.waitClosed());
        ASSERT_TRUE(idle());
        EXPECT_EQ(fileContents(creditPath("alice")), creditBytes(0));
    }
}

// Two sessions of one login download at once (paced, so that they overlap): they spend one
// balance. Enough for both leaves exactly what neither spent; too little for both stops them
// at the allowance (each file's free last chunk aside).
TEST_F(RatioTest, SessionsOfOneLoginShareOneCredit) {
    // 100000 bytes: twelve paid chunks of 8192 (98304) and a free last one of 1696.
    const std::string bytes = patterned(100000);
    file("shared", bytes);
    f.createAccount("alice", {DownloadFile});
    // 8192 bytes a chunk at 163840 bytes a second: 50 ms after each.
    f.onServer([](HLServer& s) { s.config().maxDownloadSpeed = 163840 * 8; });
    struct Case {
        uint64_t credit;
        bool bothComplete;
    } cases[] = {{60000, true}, {30000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credit);
        writeFile(creditPath("alice"), creditBytes(c.credit));
        TestClient one = f.connectListed("alice", "one"), two = f.connectListed("alice", "two");
        Ticket t1 = askDownload(one, "shared", {}, std::nullopt, true);
        Ticket t2 = askDownload(two, "shared", {}, std::nullopt, true);
        ASSERT_TRUE(t1.accepted() && t2.accepted());
        TransferClient x1 = open(*t1.reference), x2 = open(*t2.reference);
        std::optional<std::string> got1, got2;
        std::thread reader([&] { got1 = x1.readUntilClosed(5000); });
        got2 = x2.readUntilClosed(5000);
        reader.join();
        ASSERT_TRUE(got1 && got2);
        ASSERT_TRUE(idle());
        const uint64_t allowance = 4 * c.credit;
        if (c.bothComplete) {
            EXPECT_TRUE(*got1 == bytes && *got2 == bytes)
                << got1->size() << " and " << got2->size() << " bytes";
            EXPECT_EQ(fileContents(creditPath("alice")), creditBytes((allowance - 2 * 98304) / 4));
        } else {
            EXPECT_LE(got1->size() + got2->size(), allowance + 2 * kFreeLastChunk);
            EXPECT_FALSE(*got1 == bytes && *got2 == bytes);
            EXPECT_EQ(fileContents(creditPath("alice")), creditBytes(0));
            // Whoever was stopped heard why.
            for (auto [client, got] : {std::pair{&one, &got1}, std::pair{&two, &got2}}) {
                if (**got == bytes)
                    continue;
                auto notice = client->waitFor(TranServerMessage);
                ASSERT_TRUE(notice);
                EXPECT_EQ(notice->text(FieldData), text(130));
                EXPECT_TRUE(client->waitClosed());
            }
        }
    }
}

TEST_F(RatioTest, ACompletedUploadAddsItsSizeToTheCredit) {
    folder("Uploads");
    f.createAccount("alice", {UploadFile});
    f.createAccount("bob", {UploadFile});
    TestClient alice = f.connectListed("alice", "alice"), bob = f.connectListed("bob", "bob");
    ASSERT_TRUE(upload(alice, "first", {"Uploads"}, "????", patterned(5000)));
    ASSERT_TRUE(until([&] { return fileContents(creditPath("alice")) == creditBytes(5000); }))
        << "no credit of 5000";
    ASSERT_TRUE(upload(alice, "second", {"Uploads"}, "????", patterned(300)));
    EXPECT_TRUE(until([&] { return fileContents(creditPath("alice")) == creditBytes(5300); }));
    ASSERT_TRUE(upload(bob, "third", {"Uploads"}, "????", patterned(300)));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(fileExists(creditPath("bob")));

    // An upload alice leaves in the middle of completes, but credit goes to sessions only: the
    // file is there, the credit stays.
    const std::string stream = uploadStream("????", "fourth", patterned(400));
    TransferClient transfer = startUpload(alice, "fourth", {"Uploads"}, stream, 200);
    leave(alice, "alice");
    ASSERT_TRUE(finishUpload(transfer, stream, 200));
    EXPECT_EQ(fileContents(at("Uploads/fourth")), patterned(400));
    EXPECT_EQ(fileContents(creditPath("alice")), creditBytes(5300));
}

// The attack: rename any file to X.hpf and "resume" it with no bytes, again and again. An upload
// credits only the data bytes its own connection brought.
TEST_F(RatioTest, AnUploadCreditsOnlyTheBytesItReceived) {
    folder("Uploads");
    file("Uploads/big.bin", patterned(100000));
    f.createAccount("alice", {UploadFile, RenameItem, CannotBeDisconnected});
    TestClient alice = f.connectListed("alice", "alice");
    auto uploadData = [&](const std::string& name, const std::string& data,
                          std::optional<std::string> resume) {
        const std::string stream = uploadStream("????", name, data);
        Ticket ticket = askUpload(alice, name, {"Uploads"}, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(ticket.accepted());
        EXPECT_EQ(ticket.resume, resume);
        TransferClient transfer = open(*ticket.reference, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(finishUpload(transfer, stream, 0));
    };
    Ticket renamed = ask(alice, request(TranSetFileInfo, ++mTask,
                                        {pathField(FieldFilePath, {"Uploads"}),
                                         {FieldFileName, "big.bin"},
                                         {FieldFileNewName, "loot.hpf"}}));
    ASSERT_EQ(renamed.errorCode, 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        uploadData("loot", "", std::nullopt);
        EXPECT_FALSE(fileExists(creditPath("alice")));
    }
    EXPECT_EQ(fileContents(at("Uploads/loot.hpf")), patterned(100000));

    // Her own partial file: the part that completes it counts, nothing more, and nothing for a
    // completion that brings no bytes.
    const std::string data = patterned(30000);
    const std::string stream = uploadStream("????", "song", data);
    startUpload(alice, "song", {"Uploads"}, stream, uploadHeaderLength("song") + 10000).close();
    ASSERT_TRUE(idle());
    uploadData("song", data.substr(10000), resumeData(10000));
    EXPECT_EQ(fileContents(at("Uploads/song")), data);
    EXPECT_EQ(fileContents(creditPath("alice")), creditBytes(20000));
    startUpload(alice, "clip", {"Uploads"}, uploadStream("????", "clip", data),
                uploadHeaderLength("clip") + 10000)
        .close();
    ASSERT_TRUE(idle());
    uploadData("clip", "", resumeData(10000));
    EXPECT_EQ(fileContents(at("Uploads/clip")), data.substr(0, 10000));
    EXPECT_EQ(fileContents(creditPath("alice")), creditBytes(20000));
}

// A transfer that moves nothing for the stall time is shut down by the stalled check, and one
// that has not stalled is left alone.
TEST_F(DownloadTest, StalledTransfersAreShutDown) {
    TransferTimings timings = quickTimings();
    timings.stall = std::chrono::seconds(1);
    startServer({}, timings);
    sparseFile("large", kLargeSize);
    folder("Uploads");
    TestClient client = user("both", {DownloadFile, UploadFile});
    Ticket down = askDownload(client, "large", {}, std::nullopt, true);
    ASSERT_TRUE(down.accepted());
    TransferClient xd = openRunning(*down.reference);
    const std::string stream = uploadStream("????", "slow", patterned(20000));
    TransferClient xu = startUpload(client, "slow", {"Uploads"}, stream, 5000);

    f.onServer([](HLServer& s) { s.transfers().closeStalledTransfers(); });
    f.onServer([](HLServer& s) {
        EXPECT_EQ(s.transfers().runningDownloads().size(), 1u) << "shut down before its time";
        EXPECT_EQ(s.transfers().runningUploads().size(), 1u) << "shut down before its time";
    });
    EXPECT_TRUE(eventually(
        [](TransferCoordinator& t) {
            t.closeStalledTransfers();
            return t.runningDownloads().empty() && t.runningUploads().empty();
        },
        4000));
    EXPECT_TRUE(xu.waitClosed());
    EXPECT_TRUE(xd.waitClosed());
    EXPECT_TRUE(logged("varnel.log", "stop_U/L"));
    EXPECT_TRUE(logged("varnel.log", "stop_D/L"));
    const size_t header = uploadHeaderLength("slow");
    EXPECT_EQ(fileContents(at("Uploads/slow.hpf")), stream.substr(header, 5000 - header));
}

} // namespace
