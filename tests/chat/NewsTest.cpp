/*
 * Follows news posts from a client's request into the board's memory and file, and out again as
 * notices and as the reply to a read. Stamps depend on the server's clock, so tests take the time
 * before and after a post and accept a block made at a second in between. Tests that need a
 * prepared file write it while the server is down, since the board is loaded at the start. Uploads
 * are posted by a direct call on the server, and write failures are provoked by changing the
 * folder on disk.
 */
#include "accounts/AccessBits.h"
#include "chat/MessageBoard.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/LocalTime.h"
#include "support/ServerFixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// "名前: " and " 投稿日:" in CP932, as they must appear on the wire and in the file.
const std::string kName("\x96\xBC\x91\x4F: ", 6);
const std::string kPosted(" \x93\x8A\x8D\x65\x93\xFA:", 8);
const std::string kSeparator = "\r\r" + std::string(57, '_') + "\r";

Bytes dataPart(const Bytes& encoded) {
    return Bytes(encoded.begin() + HLPacket::kHeaderSize, encoded.end());
}

Bytes replyBytes(const HLPacket& request) {
    return TestClient::encode(HLPacket::makeReply(request, 0));
}

// Takes the text itself and not a table id, because one answer expected below, "Task Error", is
// given as a literal.
Bytes errorBytes(const HLPacket& request, std::string_view text) {
    HLPacket reply = HLPacket::makeReply(request, 1);
    reply.addTextField(FieldErrorText, text);
    return TestClient::encode(reply);
}

HLPacket postRequest(const std::string& body, uint32_t task = 7) {
    HLPacket request(TranPostNews, task);
    request.addTextField(FieldData, body);
    return request;
}

// Whether block is the post of name and body made at some second from t0 to t1 (the server's
// clock may tick between the test's two readings).
bool isPostBetween(const std::string& block, const std::string& name, const std::string& body,
                   time_t t0, time_t t1) {
    // Both ends are tried. Stamps show minutes, so seconds matter just when the minute turns: with
    // readings at 11:05:59 and 11:06:00 the block may say either. If the clock steps back and t1
    // is below t0, nothing is tried and the result is false.
    for (time_t t = t0; t <= t1; ++t)
        if (block == MessageBoard::postBlock(name, body, t))
            return true;
    return false;
}

// Whether board is one post (as isPostBetween) followed by older.
bool startsWithPost(const std::string& board, const std::string& older, const std::string& name,
                    const std::string& body, time_t t0, time_t t1) {
    // The size test must come first: with a shorter board the unsigned subtraction would wrap and
    // substr would throw. An empty older matches any board, which then has to be the post as a
    // whole.
    if (board.size() < older.size() || board.substr(board.size() - older.size()) != older)
        return false;
    return isPostBetween(board.substr(0, board.size() - older.size()), name, body, t0, t1);
}

TEST(MessageBoardBlock, NameLineTimeBodyAndSeparator) {
    // Hours run on a twelve-hour clock: 23 becomes 11 PM, 0 becomes 12 AM and 12 stays 12 PM.
    // Parts are padded to two digits, which makes these stamps 18 characters long.
    struct Case {
        time_t when;
        const char* stamp;
    } cases[] = {
        {localTime(2004, 12, 31, 23, 5), "04/12/31/ 11:05 PM"},
        {localTime(2005, 1, 2, 0, 7), "05/01/02/ 12:07 AM"},
        {localTime(2010, 6, 9, 12, 0), "10/06/09/ 12:00 PM"},
        {localTime(2009, 3, 4, 9, 30), "09/03/04/ 09:30 AM"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageBoard::postBlock("alice", "hi", c.when),
                  kName + "alice" + kPosted + c.stamp + "\r\r" + "hi" + kSeparator)
            << c.stamp;
    }
}

class NewsTest : public ::testing::Test {
protected:
    ServerFixture f;

    // The start is kept apart from SetUp so that a test can stop the server, change the news file
    // and start again with the same setting.
    void SetUp() override { start(); }

    void start() {
        f.start([](ServerConfig& c) { c.maxClientPerAddr = 100; });
    }

    std::string newsPath() const { return f.dir() / "data/MessageBoard.txt"; }

    void createAccount(const std::string& login, std::initializer_list<unsigned> bits) {
        f.createAccount(login, bits);
    }

    // The board as a reader gets it.
    std::string readBoard(TestClient& client) {
        // EXPECT is used because ASSERT cannot return from a function with a result. The two
        // placeholders keep a missing field or reply apart from an empty board, which reads as "".
        HLPacket request(TranGetNews, 5);
        EXPECT_TRUE(client.send(request));
        auto reply = client.waitFor(0);
        EXPECT_TRUE(reply);
        return reply ? reply->text(FieldData).value_or("<no field>") : "<no reply>";
    }

    std::string boardInMemory() {
        std::string text;
        // The text is copied inside the call, so later checks do not touch the live board. Unlike
        // readBoard this shows the board uncut, beyond the 32000 bytes a reply carries.
        f.onServer([&](HLServer& s) { text = s.board().text(); });
        return text;
    }

    // Posts body and expects the notice and then the empty reply; returns the notice's block.
    std::string post(TestClient& client, const std::string& body) {
        // The client must have no unread transactions and must be allowed to read news: the first
        // read is taken as its own notice, which an account without ReadNews does not get, and the
        // second as the reply.
        HLPacket request = postRequest(body);
        EXPECT_TRUE(client.send(request));
        auto notice = client.readTransaction();
        auto reply = client.readTransaction();
        EXPECT_TRUE(notice && reply);
        if (!notice || !reply)
            return {};
        EXPECT_EQ(notice->packet.typeWord(), TranNewsPosted);
        EXPECT_EQ(reply->bytes, replyBytes(request));
        return notice->text(FieldData).value_or("<no field>");
    }
};

TEST_F(NewsTest, ReadingNeedsReadNews) {
    createAccount("blind", {PostNews});
    TestClient blind = f.connectListed("blind", "blind");
    TestClient guest = f.connectListed("guest", "gina");

    HLPacket request(TranGetNews, 4);
    ASSERT_TRUE(blind.send(request));
    auto refused = blind.readTransaction();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->bytes, errorBytes(request, MessageTable::text(104)));

    // An empty board is one empty field.
    ASSERT_TRUE(guest.send(request));
    auto reply = guest.readTransaction();
    ASSERT_TRUE(reply);
    HLPacket expected = HLPacket::makeReply(request, 0);
    expected.addTextField(FieldData, "");
    EXPECT_EQ(reply->bytes, TestClient::encode(expected));
}

TEST_F(NewsTest, PostIsStoredAndAnnouncedToReadersOnly) {
    createAccount("blind", {PostNews});
    TestClient poster = f.connectListed("guest", "alice");
    TestClient reader = f.connectListed("admin", "root");
    TestClient blind = f.connectListed("blind", "blind");
    TestClient pending = f.connect(); // not listed

    time_t t0 = std::time(nullptr);
    std::string block = post(poster, "first line\rsecond %s line");
    time_t t1 = std::time(nullptr);
    EXPECT_TRUE(isPostBetween(block, "alice", "first line\rsecond %s line", t0, t1));
    // isPostBetween relies on the board's own postBlock, so the first 19 bytes (6 + 5 + 8) are
    // also compared with the literal CP932 labels.
    EXPECT_EQ(block.substr(0, kName.size() + 5 + kPosted.size()), kName + "alice" + kPosted);

    auto notice = reader.readTransaction();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->packet.typeWord(), TranNewsPosted);
    HLPacket expected(TranNewsPosted);
    expected.addTextField(FieldData, block);
    EXPECT_EQ(dataPart(notice->bytes), dataPart(TestClient::encode(expected)));
    EXPECT_TRUE(blind.quietFor(200));
    EXPECT_TRUE(pending.quietFor(20));

    std::string board = readBoard(reader);
    EXPECT_TRUE(isPostBetween(board, "alice", "first line\rsecond %s line", t0, t1));
    EXPECT_EQ(fileContents(newsPath()), board);
}

TEST_F(NewsTest, NewestPostComesFirst) {
    TestClient poster = f.connectListed("guest", "alice");
    time_t t0 = std::time(nullptr);
    post(poster, "A");
    post(poster, "B");
    time_t t1 = std::time(nullptr);
    std::string board = readBoard(poster);
    // Bodies of one byte and stamps of fixed width give both blocks the same size, 100 bytes, so
    // the board can be split by position even if the minute turned.
    size_t blockSize = MessageBoard::postBlock("alice", "A", t0).size();
    ASSERT_EQ(board.size(), 2 * blockSize);
    EXPECT_TRUE(isPostBetween(board.substr(0, blockSize), "alice", "B", t0, t1));
    EXPECT_TRUE(isPostBetween(board.substr(blockSize), "alice", "A", t0, t1));
}

TEST_F(NewsTest, LineEndsOfABodyBecomeSingleCRs) {
    // Many requests in a row: an account the flood rule leaves alone.
    TestClient poster = f.connectListed("admin", "alice");
    // CR LF is one line end and becomes one CR, while two LFs stay two line ends. The last body
    // ends in LF and then CR LF, so it keeps two CRs.
    struct Case {
        std::string body;
        std::string stored;
    } cases[] = {
        {"one\ntwo", "one\rtwo"},     {"one\r\ntwo", "one\rtwo"}, {"one\rtwo", "one\rtwo"},
        {"one\n\ntwo", "one\r\rtwo"}, {"one\n\r\n", "one\r\r"},
    };
    for (const Case& c : cases) {
        time_t t0 = std::time(nullptr);
        std::string notice = post(poster, c.body);
        time_t t1 = std::time(nullptr);
        std::string board = readBoard(poster);
        EXPECT_TRUE(isPostBetween(notice, "alice", c.stored, t0, t1)) << c.stored;
        EXPECT_TRUE(isPostBetween(board.substr(0, notice.size()), "alice", c.stored, t0, t1))
            << c.stored;
        EXPECT_EQ(notice.find('\n'), std::string::npos);
    }
}

TEST_F(NewsTest, RefusedPostsLeaveTheBoardAlone) {
    createAccount("reader", {ReadNews});
    TestClient guest = f.connectListed("guest", "gina");
    TestClient reader = f.connectListed("reader", "reader");
    HLPacket noField(TranPostNews, 8);
    struct Case {
        const char* what;
        TestClient* poster;
        HLPacket request;
    } cases[] = {
        {"empty body", &guest, postRequest("")},
        {"no body field", &guest, noField},
        {"without PostNews", &reader, postRequest("hello")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.poster->send(c.request));
        auto reply = c.poster->readTransaction();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->bytes, errorBytes(c.request, MessageTable::text(105))) << c.what;
    }
    EXPECT_TRUE(guest.quietFor(200));
    EXPECT_TRUE(reader.quietFor(20));
    EXPECT_EQ(boardInMemory(), "");
    // The server started without a news file, so a refused post must not even create an empty one.
    EXPECT_FALSE(fileExists(newsPath()));
}

TEST_F(NewsTest, LongBodiesAndLongBoardsAreCut) {
    TestClient poster = f.connectListed("guest", "alice");
    std::string body;
    // Running letters make a cut at the wrong end visible: what must remain is the first 10240 of
    // 20000 bytes.
    for (int i = 0; i < 20000; ++i)
        body += static_cast<char>('a' + i % 26);
    time_t t0 = std::time(nullptr);
    std::string block = post(poster, body);
    time_t t1 = std::time(nullptr);
    EXPECT_TRUE(isPostBetween(block, "alice", body.substr(0, 10240), t0, t1));
    EXPECT_EQ(boardInMemory(), block);

    // A board longer than a reply may carry is sent cut and kept whole.
    std::string board;
    for (int i = 0; i < 40000; ++i)
        board += static_cast<char>(i % 7 == 6 ? '\r' : 'A' + i % 23);
    // The server must be down while the file is written: it reads the board at the start, and a
    // later post would replace the file from memory.
    f.stop();
    writeFile(newsPath(), board);
    start();
    TestClient reader = f.connectListed("guest", "gina");
    EXPECT_EQ(readBoard(reader), board.substr(0, 32000));
    EXPECT_EQ(boardInMemory(), board);
}

TEST_F(NewsTest, BoardStaysWithinMaxNewsSizeByDroppingTheOldestPosts) {
    // Each post of alice with a 100-byte body takes 199 bytes: three fit in 600.
    const std::string body(100, 'x');
    // The sum is 6 for the name label, 5 for alice, 8 for the date label, 18 for the stamp, 2 CRs,
    // 100 for the body and 60 for the separator. The time does not change the size, so 0 will do.
    const size_t kPost = MessageBoard::postBlock("alice", body, 0).size();
    ASSERT_EQ(kPost, 199u);
    f.stop();
    writeFile(newsPath(), "a board written by hand, without separators");
    f.start([&](ServerConfig& c) {
        c.maxClientPerAddr = 100;
        // The bound is 597, which three posts fill exactly without losing one. The 43 bytes
        // already on disk still fit beside two posts (441) but not beside three (640), and the
        // fourth and fifth post push out one block each.
        c.maxNewsSize = 3 * kPost;
    });
    TestClient poster = f.connectListed("guest", "alice");
    std::vector<std::string> blocks;
    for (int i = 0; i < 5; ++i)
        blocks.insert(blocks.begin(), post(poster, body));
    // Newest first, the two oldest and the hand-written text gone.
    EXPECT_EQ(boardInMemory(), blocks[0] + blocks[1] + blocks[2]);
    EXPECT_EQ(fileContents(newsPath()), boardInMemory());
    // The hand-written text went as one post at the third post, then one post each time.
    auto drops = [&](const std::string& text) {
        std::string log = f.log("varnel.log");
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(drops("message board reached max_news_size: 1 oldest post dropped\r\n"), 3u);

    // A post larger than the whole bound still goes in, alone.
    std::string big = post(poster, std::string(1000, 'y'));
    // With 1000 bytes of body the block takes 1099, more than the bound of 597: the three older
    // posts go, but the newest is not dropped for its size.
    EXPECT_EQ(boardInMemory(), big);
    EXPECT_EQ(drops("max_news_size: 3 oldest posts dropped\r\n"), 1u);
}

// umask can be read only by setting it, so the test changes it and puts it back at once. The
// expected mode follows from it: 0666 with a mask of 022 gives 0644.
TEST_F(NewsTest, NewsFileIsNeverExecutableAndKeepsItsMode) {
    // file_permissions defaults to 0777, a folder's mode; a file gets no execute bits.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    TestClient poster = f.connectListed("guest", "alice");
    post(poster, "first");
    EXPECT_EQ(fs::status(newsPath()).permissions(), static_cast<fs::perms>(0666 & ~mask));
    // A mode set by hand has to survive the next write, even where a new file would get the
    // default.
    fs::permissions(newsPath(), static_cast<fs::perms>(0600));
    post(poster, "second");
    EXPECT_EQ(fs::status(newsPath()).permissions(), static_cast<fs::perms>(0600));
}

TEST_F(NewsTest, LoadingTurnsLineEndsIntoCRs) {
    // The flag present tells a missing file from an empty one; both load as an empty board. In
    // "line ends only" the bytes split into LF, CR LF, CR and CR LF, which makes four CRs.
    struct Case {
        const char* what;
        bool present;
        std::string file;
        std::string board;
    } cases[] = {
        {"missing file", false, "", ""},
        {"empty file", true, "", ""},
        {"CR LF and LF", true, "a\r\nb\nc\rd", "a\rb\rc\rd"},
        {"line ends only", true, "\n\r\n\r\r\n", "\r\r\r\r"},
        {"other bytes", true, std::string("\x00\xFF\x82\xA0", 4),
         std::string("\x00\xFF\x82\xA0", 4)},
    };
    for (const Case& c : cases) {
        f.stop();
        fs::remove(newsPath());
        if (c.present)
            writeFile(newsPath(), c.file);
        start();
        TestClient reader = f.connectListed("guest", "gina");
        EXPECT_EQ(readBoard(reader), c.board) << c.what;
    }
}

TEST_F(NewsTest, BoardSurvivesARestartByteForByte) {
    std::string before;
    {
        TestClient poster = f.connectListed("guest", "alice");
        post(poster, "older\r\npost");
        post(poster, std::string("newer \x82\xA0\x82\xA2 post", 16));
        before = readBoard(poster);
    }
    EXPECT_EQ(fileContents(newsPath()), before);
    f.stop();
    start();
    TestClient reader = f.connectListed("guest", "gina");
    EXPECT_EQ(readBoard(reader), before);

    time_t t0 = std::time(nullptr);
    std::string block = post(reader, "after the restart");
    time_t t1 = std::time(nullptr);
    EXPECT_TRUE(isPostBetween(block, "gina", "after the restart", t0, t1));
    // The old text must sit unchanged below the new post, which shows that the loaded board is
    // built on and not overwritten.
    EXPECT_TRUE(
        startsWithPost(fileContents(newsPath()), before, "gina", "after the restart", t0, t1));
}

// What a transfer worker calls after a complete upload, from its own thread.
TEST_F(NewsTest, CompletedUploadsArePostedOutsideDropBoxes) {
    createAccount("quiet", {ReadNews, UploadFile});
    uint16_t uploaderId = 0;
    uint16_t quietId = 0;
    TestClient uploader = f.connectListed("guest", "uma", &uploaderId);
    TestClient quiet = f.connectListed("quiet", "quiet", &quietId);
    // The size passed below, 1536 bytes, is 1.5 times 1024 and appears as "1.5Kb".
    const std::string body = MessageTable::text(600) + "song.mp3\r" + MessageTable::text(601) +
                             "1.5Kb" + MessageTable::text(602);
    ASSERT_FALSE(MessageTable::text(600).empty());
    // The posted case has to stay last: the cases share one board, and the others expect it empty.
    // A drop box is told by a folder name in the path, here once directly above the file and in
    // capitals, once a level further up.
    struct Case {
        const char* what;
        bool upNewsCheck;
        uint16_t userId;
        std::string path;
        bool posted;
    } cases[] = {
        {"setting off", false, uploaderId, "files/Uploads/song.mp3", false},
        {"below drop boxes", true, uploaderId, "files/Drop Boxes/uma/song.mp3", false},
        {"in a drop box", true, uploaderId, "files/Staff DROP BOX/song.mp3", false},
        {"uploader without PostNews", true, quietId, "files/Uploads/song.mp3", false},
        {"posted", true, uploaderId, "files/Uploads/song.mp3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.onServer([&](HLServer& s) { s.config().upNewsCheck = c.upNewsCheck; });
        time_t t0 = std::time(nullptr);
        f.onServer([&](HLServer& s) {
            s.board().postUpload(s, *s.findUser(c.userId), c.path, "song.mp3", 1536);
        });
        time_t t1 = std::time(nullptr);
        std::string board = boardInMemory();
        if (!c.posted) {
            EXPECT_EQ(board, "");
            EXPECT_TRUE(uploader.quietFor(100));
            continue;
        }
        EXPECT_TRUE(isPostBetween(board, "uma", body, t0, t1));
        EXPECT_EQ(fileContents(newsPath()), board);
        // quiet may not post but may read, so it gets the notice as well.
        for (TestClient* reader : {&uploader, &quiet}) {
            auto notice = reader->readTransaction();
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->packet.typeWord(), TranNewsPosted);
            EXPECT_TRUE(isPostBetween(notice->text(FieldData).value_or(""), "uma", body, t0, t1));
        }
    }
}

// The news file's folder is replaced by something that cannot take the file. The post must fail
// visibly and change nothing; once the folder is back, the next post builds on the old board.
TEST(NewsWriteFailure, FailedWriteKeepsTheOldBoard) {
    // Each case pairs a change that makes the write fail with the one that undoes it, and runs on
    // a fixture of its own, so no damage carries over.
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> breakFolder;
        std::function<void(const std::string& folder)> mendFolder;
    } cases[] = {
        {"folder replaced by a file",
         [](const std::string& folder) {
             fs::rename(folder, folder + ".saved");
             writeFile(folder, "not a folder");
         },
         [](const std::string& folder) {
             fs::remove(folder);
             fs::rename(folder + ".saved", folder);
         }},
        {"news file replaced by a folder",
         [](const std::string& folder) {
             // Mending this case leaves no news file at all, so the old text found there after the
             // next post must have come from memory.
             fs::remove(folder + "/MessageBoard.txt");
             fs::create_directory(folder + "/MessageBoard.txt");
         },
         [](const std::string& folder) { fs::remove(folder + "/MessageBoard.txt"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerFixture f;
        std::string folder = f.dir() / "board";
        std::string path = folder + "/MessageBoard.txt";
        const std::string old = "old\rboard\r";
        fs::create_directory(folder);
        writeFile(path, old);
        f.start([&](ServerConfig& config) { config.newsPath = path; });
        TestClient poster = f.connectListed("guest", "alice");
        TestClient reader = f.connectListed("admin", "root");

        c.breakFolder(folder);
        HLPacket request = postRequest("lost post");
        ASSERT_TRUE(poster.send(request));
        auto reply = poster.readTransaction();
        ASSERT_TRUE(reply);
        // The failure shows in the error reply and in error.log, while memory still holds the old
        // board. No notice may go out, as readers would be told of a post that the board does not
        // have.
        EXPECT_EQ(reply->bytes, errorBytes(request, "Task Error"));
        EXPECT_TRUE(poster.quietFor(200));
        EXPECT_TRUE(reader.quietFor(20));
        std::string board;
        f.onServer([&](HLServer& s) { board = s.board().text(); });
        EXPECT_EQ(board, old);
        EXPECT_NE(f.log("error.log").find("MessageBoard"), std::string::npos);

        c.mendFolder(folder);
        time_t t0 = std::time(nullptr);
        HLPacket kept = postRequest("kept post", 8);
        ASSERT_TRUE(poster.send(kept));
        auto notice = poster.readTransaction();
        auto done = poster.readTransaction();
        ASSERT_TRUE(notice && done);
        time_t t1 = std::time(nullptr);
        EXPECT_EQ(notice->packet.typeWord(), TranNewsPosted);
        EXPECT_EQ(done->bytes, replyBytes(kept));
        EXPECT_TRUE(startsWithPost(fileContents(path), old, "alice", "kept post", t0, t1));
        // Nothing half-written is left next to the board.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"MessageBoard.txt"});
    }
}

} // namespace
