// Folder downloads and uploads through a running server: the requests and their replies, the
// item dialogue on the transfer port byte for byte, what the walk sends and leaves out, and the
// paths an upload may never write.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "protocol/Capabilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace transfertest;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The item dialogue's bytes, written out by hand.
std::string itemHeader(const Path& path, bool folder) {
    std::string body = u16(folder ? 1 : 0) + u16(static_cast<unsigned>(path.size()));
    for (const std::string& e : path)
        body += u16(0) + static_cast<char>(e.size()) + e;
    return u16(static_cast<unsigned>(body.size())) + body;
}
const std::string kSend = u16(1);
const std::string kNext = u16(3);
std::string resumeAction(uint32_t offset) {
    const std::string record = resumeData(offset);
    return u16(2) + u16(static_cast<unsigned>(record.size())) + record;
}

// "a/b" as a path.
Path pathOf(const std::string& relative) {
    Path path;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        path.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return path;
}

std::string joined(const Path& path) {
    std::string text;
    for (const std::string& e : path)
        text += (text.empty() ? "" : "/") + e;
    return text;
}

HLPacket folderDownloadRequest(uint32_t task, const std::string& name, const Path& path) {
    return request(TranDownloadFolder, task,
                   {{FieldFileName, name}, pathField(FieldFilePath, path)});
}

HLPacket folderUploadRequest(uint32_t task, const std::string& name, const Path& path,
                             std::optional<uint32_t> count, std::optional<uint32_t> total) {
    std::vector<F> fields = {{FieldFileName, name}, pathField(FieldFilePath, path)};
    if (total)
        fields.push_back({FieldTransferSize, u32(*total)});
    if (count)
        fields.push_back({FieldFolderItemCount, u16(*count)});
    return request(TranUploadFolder, task, fields);
}

// One item of a folder download as the client saw it.
struct Received {
    std::string path; // "a/b"
    bool folder = false;
    std::optional<std::string> data; // a file asked for: its data fork
    std::string header;              // the item header's bytes
};

class FolderTest : public TransferTest {
protected:
    Ticket askFolder(TestClient& client, const std::string& name, const Path& path = {}) {
        return ask(client, folderDownloadRequest(++mTask, name, path));
    }
    Ticket askFolderUpload(TestClient& client, const std::string& name, const Path& path,
                           std::optional<uint32_t> count, std::optional<uint32_t> total) {
        return ask(client, folderUploadRequest(++mTask, name, path, count, total));
    }

    // A transfer connection for a folder: the opening, with the first "next" in the same
    // write for a download.
    TransferClient openFolder(uint32_t reference, bool download = true) {
        TransferClient transfer;
        EXPECT_TRUE(mTls ? transfer.connectTls(transferPort()) : transfer.connect(transferPort()));
        std::string opening = "HTXF" + u32(reference) + u32(0) + u16(1) + u16(0);
        if (download)
            opening += kNext;
        EXPECT_TRUE(transfer.sendRaw(opening));
        return transfer;
    }

    // The next item header; none when the connection ends first.
    static std::optional<Received> readHeader(TransferClient& transfer) {
        auto size = transfer.readExactly(2);
        if (!size)
            return std::nullopt;
        auto body = transfer.readExactly(static_cast<unsigned char>((*size)[0]) << 8 |
                                         static_cast<unsigned char>((*size)[1]));
        if (!body)
            return std::nullopt;
        Received item;
        item.header = *size + *body;
        item.folder = (*body)[1] == 1;
        const size_t count =
            static_cast<unsigned char>((*body)[2]) << 8 | static_cast<unsigned char>((*body)[3]);
        Path path;
        size_t at = 4;
        for (size_t i = 0; i < count; ++i) {
            const size_t length = static_cast<unsigned char>((*body)[at + 2]);
            path.push_back(body->substr(at + 3, length));
            at += 3 + length;
        }
        item.path = joined(path);
        return item;
    }

    // A size word and the flattened file it announces; the data fork, checked against its
    // header, or none.
    static std::optional<std::string> readFile(TransferClient& transfer, const std::string& name) {
        auto word = transfer.readExactly(4);
        if (!word)
            return std::nullopt;
        const uint32_t size = static_cast<uint32_t>(static_cast<unsigned char>((*word)[0])) << 24 |
                              static_cast<unsigned char>((*word)[1]) << 16 |
                              static_cast<unsigned char>((*word)[2]) << 8 |
                              static_cast<unsigned char>((*word)[3]);
        auto object = transfer.readExactly(size);
        if (!object)
            return std::nullopt;
        auto header = parseDownloadHeader(*object);
        if (!header || header->name != name || header->length + header->dataSize != size)
            return std::nullopt;
        return object->substr(header->length);
    }

    // A whole folder download of count items: for each header, action(item) says what the
    // client answers (kNext for folders always); a file asked for is read. After the last
    // item the client closes (lastNext: it sends "next" first).
    std::vector<Received> receiveFolder(TransferClient& transfer, uint32_t count,
                                        const std::function<std::string(const Received&)>& action,
                                        bool lastNext = false) {
        std::vector<Received> items;
        for (uint32_t i = 0; i < count; ++i) {
            auto item = readHeader(transfer);
            if (!item) {
                ADD_FAILURE() << "header " << i << " did not come";
                break;
            }
            const std::string answer = item->folder ? kNext : action(*item);
            EXPECT_TRUE(transfer.sendRaw(answer));
            if (answer != kNext) {
                item->data = readFile(transfer, pathOf(item->path).back());
                EXPECT_TRUE(item->data) << item->path;
                if (i + 1 < count || lastNext) {
                    EXPECT_TRUE(transfer.sendRaw(kNext));
                }
            }
            items.push_back(std::move(*item));
        }
        return items;
    }
    static std::string sendAll(const Received&) { return kSend; }

    // The paths the walk sends of the folder at path, in order (every file asked for).
    std::vector<std::string> walked(TestClient& client, const std::string& name,
                                    const Path& path = {}) {
        Ticket ticket = askFolder(client, name, path);
        EXPECT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        if (!ticket.accepted())
            return {};
        TransferClient transfer = openFolder(*ticket.reference);
        std::vector<std::string> paths;
        for (const Received& item : receiveFolder(transfer, *ticket.itemCount, sendAll))
            paths.push_back(item.path + (item.folder ? "/" : ""));
        EXPECT_EQ(transfer.readUntilClosed(3000), "") << "nothing after the counted items";
        return paths;
    }

    // The answer is an acceptance (no text) or an error with this text.
    static void expectAnswer(const Ticket& ticket, const std::optional<std::string>& text) {
        ASSERT_TRUE(ticket.answered);
        if (!text) {
            EXPECT_TRUE(ticket.accepted()) << ticket.error.value_or("");
            return;
        }
        EXPECT_EQ(ticket.errorCode, 1u);
        EXPECT_EQ(ticket.error, text);
    }

    // Links and aliases in the shared tree (target as given: absolute or relative).
    void link(const std::string& relative, const std::string& target) {
        fs::create_directories(fs::path(at(relative)).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0) << relative;
    }
};

// ---- downloads ----

TEST_F(FolderTest, ANestedFolderGoesOutWholeInNameOrder) {
    startServer();
    const std::string b = patterned(3000), top = patterned(10, 1);
    file("Stuff/Docs/a.txt", "hello");
    file("Stuff/Docs/sub/b.bin", b);
    folder("Stuff/empty");
    file("Stuff/top.txt", top);
    TestClient client = user("dl", {DownloadFile});

    Ticket ticket = askFolder(client, "Stuff");
    ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
    EXPECT_EQ(ticket.itemCount, 6u) << "every header, folders and files";
    EXPECT_EQ(ticket.waiting, 0u);
    EXPECT_EQ(ticket.waitingWidth, 2u);
    TransferClient transfer = openFolder(*ticket.reference);
    std::vector<Received> items = receiveFolder(transfer, 6, sendAll);
    ASSERT_EQ(items.size(), 6u);
    // The headers of "Docs" and "Docs/a.txt", byte for byte.
    EXPECT_EQ(items[0].header, std::string("\x00\x0B\x00\x01\x00\x01\x00\x00\x04", 9) + "Docs");
    EXPECT_EQ(items[1].header, std::string("\x00\x13\x00\x00\x00\x02\x00\x00\x04", 9) + "Docs" +
                                   std::string("\x00\x00\x05", 3) + "a.txt");
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"Docs", std::nullopt}, {"Docs/a.txt", "hello"}, {"Docs/sub", std::nullopt},
        {"Docs/sub/b.bin", b},  {"empty", std::nullopt}, {"top.txt", top}};
    uint64_t announced = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].path, expected[i].first);
        EXPECT_EQ(items[i].data, expected[i].second) << items[i].path;
        announced += items[i].header.size();
        if (items[i].data)
            announced += 4 + 130 + pathOf(items[i].path).back().size() + items[i].data->size();
    }
    EXPECT_EQ(ticket.size, announced) << "field 108 counts every byte the connection carries";
    EXPECT_EQ(transfer.readUntilClosed(3000), "");
    EXPECT_TRUE(idle());
    EXPECT_TRUE(logged("download.log", "Stuff\t6 items"));
    EXPECT_TRUE(logged("varnel.log", "end_D/L"));
    EXPECT_TRUE(logged("varnel.log", "6 items, 3 files, 3015 bytes"));
}

TEST_F(FolderTest, EachFileGoesAsTheClientAsks) {
    startServer();
    const std::string a = patterned(1000), b = patterned(500, 1), c = patterned(10, 2);
    file("F/a", a);
    file("F/b", b);
    file("F/c", c);
    TestClient client = user("dl", {DownloadFile});
    Ticket ticket = askFolder(client, "F");
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = openFolder(*ticket.reference);
    // a resumed after 400 bytes, b skipped, c held whole already: an empty data fork.
    std::vector<Received> items = receiveFolder(transfer, 3, [](const Received& item) {
        return item.path == "a" ? resumeAction(400) : item.path == "b" ? kNext : resumeAction(10);
    });
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].data, a.substr(400));
    EXPECT_FALSE(items[1].data);
    EXPECT_EQ(items[2].data, "");
    EXPECT_EQ(transfer.readUntilClosed(3000), "");
    EXPECT_TRUE(logged("varnel.log", "3 items, 2 files, 600 bytes"));

    // A resume past a file's end answers nothing the client could use: the transfer ends.
    ticket = askFolder(client, "F");
    TransferClient again = openFolder(*ticket.reference);
    auto first = readHeader(again);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "a");
    again.sendRaw(resumeAction(1001));
    EXPECT_EQ(again.readUntilClosed(3000), "");
    EXPECT_TRUE(logged("varnel.log", "stop_D/L"));
}

// The end: after the last counted item the client may close at once, or say "next" once more,
// upon which the server closes without waiting for anything else.
TEST_F(FolderTest, TheTransferEndsWithTheLastCountedItem) {
    TransferTimings timings = quickTimings();
    timings.endPause = std::chrono::milliseconds(5000);
    startServer({}, timings);
    file("F/a", "one");
    file("F/b", "two");
    TestClient client = user("dl", {DownloadFile});
    for (bool lastNext : {false, true}) {
        SCOPED_TRACE(lastNext ? "a last next" : "the client closes");
        Ticket ticket = askFolder(client, "F");
        ASSERT_TRUE(ticket.accepted());
        TransferClient transfer = openFolder(*ticket.reference);
        auto items = receiveFolder(transfer, 2, sendAll, lastNext);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[1].data, "two");
        const auto start = Clock::now();
        if (lastNext)
            EXPECT_TRUE(transfer.waitClosed(2000));
        else
            transfer.close();
        EXPECT_TRUE(idle());
        EXPECT_LT(Clock::now() - start, milliseconds(2000));
    }
    EXPECT_EQ(f.log("varnel.log").find("stop_D/L"), std::string::npos);
}

TEST_F(FolderTest, AQueuedFolderDownloadKeepsItsOpeningUntilItStarts) {
    startServer([](ServerConfig& c) { c.maxDownloads = 1; });
    sparseFile("big", 32u << 20);
    file("F/a", "queued");
    TestClient first = user("first", {DownloadFile});
    TestClient second = user("second", {DownloadFile});
    Ticket running = askDownload(first, "big", {}, std::nullopt, true);
    ASSERT_TRUE(running.accepted());
    TransferClient blocker = openRunning(*running.reference);

    Ticket ticket = askFolder(second, "F");
    ASSERT_TRUE(ticket.accepted());
    EXPECT_EQ(ticket.waiting, 1u) << "a slot is not free: it would wait";
    TransferClient transfer = openFolder(*ticket.reference);
    auto notice = second.waitFor(TranQueuePosition);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->integer(FieldWaitingCount), 1u);
    EXPECT_FALSE(transfer.readExactly(1, 300)) << "nothing while queued";
    blocker.close();
    auto items = receiveFolder(transfer, 1, sendAll);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, "queued");
}

// What the walk sends: what single downloads would, each folder once.
TEST_F(FolderTest, TheWalkLeavesOutWhatASingleDownloadWouldRefuse) {
    TempDir outside;
    writeFile(outside / "out.txt", "outside");
    fs::create_directories(outside / "Secret drop box");
    writeFile(outside / "Secret drop box/plan", "plan");
    fs::create_directories(outside / ".cache");
    writeFile(outside / ".cache/key", "key");
    startServer();
    file("T/a", "a");
    file("T/.hidden", "dot name");
    file("T/.dir/x", "in a dot folder");
    file("T/drop boxes/dl/mine", "own box");
    file("T/drop boxes/bob/letter", "another's box");
    file("T/Staff drop box/memo", "needs ViewDropBoxes");
    file("T/sub/b", "b");
    link("T/sub/up.lnk", "..");                         // a loop, through an alias
    link("T/sub/self", ".");                            // and through a plain link
    link("T/sub/again.lnk", at("T/sub"));               // a folder seen already
    link("T/out.lnk", outside / "out.txt");             // a file out of the root: sent
    link("T/box.lnk", outside / "Secret drop box");     // a drop box out of the root
    link("T/cache", outside / ".cache");                // a hidden folder out of it
    link("T/inbox.lnk", at("T/drop boxes/bob"));        // another's box by a link
    link("T/nothing.lnk", at("T/missing"));             // a link to nothing
    ASSERT_EQ(::mkfifo(at("T/pipe").c_str(), 0600), 0); // no file to send
    TestClient client = user("dl", {DownloadFile});

    EXPECT_EQ(walked(client, "T"),
              (std::vector<std::string>{"a", "drop boxes/", "drop boxes/dl/", "drop boxes/dl/mine",
                                        "out.lnk", "sub/", "sub/b"}));
    // Holders of ViewDropBoxes see the staff box, and ModifyAccount opens the others' boxes.
    TestClient admin = user("boss", {DownloadFile, ViewDropBoxes, ModifyAccount});
    std::vector<std::string> all = walked(admin, "T");
    EXPECT_NE(std::find(all.begin(), all.end(), "Staff drop box/memo"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "drop boxes/bob/letter"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "box.lnk/plan"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "cache/key"), all.end());
}

TEST_F(FolderTest, RequestsThatCannotBeServedAreRefused) {
    startServer([](ServerConfig& c) {
        c.maxFolderItems = 3;
        c.maxFolderDepth = 2;
    });
    file("Three/a", "");
    file("Three/b", "");
    file("Three/c", "");
    file("Four/a", "");
    file("Four/b", "");
    file("Four/c", "");
    file("Four/d", "");
    file("Deep/1/2/3", "");
    file("file", "");
    file("drop boxes/bob/Box/x", "");
    TestClient allowed = user("dl", {DownloadFile, CannotBeDisconnected});
    TestClient without = user("none", {CannotBeDisconnected});
    struct Case {
        const char* what;
        TestClient& client;
        std::string name;
        Path path;
        std::optional<std::string> text; // none: accepted
    } cases[] = {
        {"at the item limit", allowed, "Three", {}, std::nullopt},
        {"past the item limit",
         allowed,
         "Four",
         {},
         "The folder holds more than 3 items, too many for one transfer."},
        {"past the depth limit",
         allowed,
         "Deep",
         {},
         "The folder goes more than 2 folders deep, too deep for one transfer."},
        {"without the privilege", without, "Three", {}, text(118)},
        {"a file", allowed, "file", {}, kTaskError},
        {"missing", allowed, "missing", {}, text(112)},
        {"a name that climbs out", allowed, "..", {}, text(112)},
        {"in another's drop box", allowed, "Box", {"drop boxes", "bob"}, text(117)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectAnswer(askFolder(c.client, c.name, c.path), c.text);
    }
}

TEST_F(FolderTest, RatiosChargeEachFileAsASingleDownloadWould) {
    writeFile(f.dir() / "data/rate.conf", "alice:1\r");
    startServer([](ServerConfig& c) { c.useRate = true; });
    f.createAccount("alice", {DownloadFile});
    // Each file leaves as a chunk of 8192 bytes, paid, and one of 1808, free.
    file("F/a", patterned(10000));
    file("F/b", patterned(10000, 1));
    const std::string credit = f.dir() / "Users/alice/rate.config";
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(20000 & 0xFF);
    bytes[1] = static_cast<char>(20000 >> 8);
    writeFile(credit, bytes);
    TestClient client = f.connectListed("alice", "alice");
    Ticket ticket = askFolder(client, "F");
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = openFolder(*ticket.reference);
    auto items = receiveFolder(transfer, 2, sendAll);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].data, patterned(10000, 1));
    transfer.close();
    ASSERT_TRUE(idle());
    const uint64_t left = 20000 - 2 * 8192;
    std::string expected(8, '\0');
    expected[0] = static_cast<char>(left & 0xFF);
    expected[1] = static_cast<char>(left >> 8);
    EXPECT_EQ(fileContents(credit), expected);
}

TEST_F(FolderTest, TheSpeedLimitPacesTheFilesOneAfterTheOther) {
    // 400,000 bits per second: 50,000 bytes a second for four single-chunk files of 8,000
    // bytes, paced after each but the last.
    startServer([](ServerConfig& c) { c.maxDownloadSpeed = 400000; });
    for (const char* name : {"a", "b", "c", "d"})
        file(std::string("F/") + name, patterned(8000));
    TestClient client = user("dl", {DownloadFile});
    Ticket ticket = askFolder(client, "F");
    ASSERT_TRUE(ticket.accepted());
    const auto start = Clock::now();
    TransferClient transfer = openFolder(*ticket.reference);
    auto items = receiveFolder(transfer, 4, sendAll);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_GE(elapsed, milliseconds(400));
    EXPECT_LT(elapsed, milliseconds(3000));
}

// A modern client is shown the item names in UTF-8, and the sizes count those bytes.
TEST_F(FolderTest, AModernClientGetsTheItemNamesInUtf8) {
    startServer();
    file("F/\x83\x41.txt", "katakana"); // ア.txt, as an old client names it
    file("F/\xC3\xA9.txt", "accent");   // é.txt, as a modern client does
    TestClient client = modernUser("modern", {DownloadFile});
    Ticket ticket = askFolder(client, "F");
    ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
    TransferClient transfer = openFolder(*ticket.reference);
    std::vector<Received> items = receiveFolder(transfer, 2, sendAll);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "\xE3\x82\xA2.txt");
    EXPECT_EQ(items[0].data, "katakana");
    EXPECT_EQ(items[1].path, "\xC3\xA9.txt");
    uint64_t announced = 0;
    for (const Received& item : items)
        announced += item.header.size() + 4 + 130 + item.path.size() + item.data->size();
    EXPECT_EQ(ticket.size, announced);
}

// A stored name of 254 bytes that shows as 381 bytes of UTF-8 fits no item header of a modern
// client: the walk leaves it out (a folder with what it holds), so the count still holds and
// the dialogue ends whole; an old client gets it as stored.
TEST_F(FolderTest, ANameTooLongToShowIsLeftOutForModernClients) {
    startServer();
    std::string kanji;
    for (int i = 0; i < 127; ++i)
        kanji += "\x88\x9F";
    file("F/a.txt", "short");
    file("F/" + kanji, "file");
    file("F/" + kanji + "x/in.txt", "inside");
    TestClient modern = modernUser("modern", {DownloadFile});
    EXPECT_EQ(walked(modern, "F"), std::vector<std::string>{"a.txt"});

    TestClient old = user("old", {DownloadFile});
    EXPECT_EQ(walked(old, "F"),
              (std::vector<std::string>{"a.txt", kanji, kanji + "x/", kanji + "x/in.txt"}));
}

// The dialogue over TLS is the plain one, encrypted.
TEST_F(FolderTest, AFolderGoesBothWaysOverTls) {
    startServer([](ServerConfig& c) { c.tlsPort = ServerConfig::kTlsPortFollows; });
    mTls = true;
    const std::string big = patterned(700000);
    file("F/a.txt", "hello");
    file("F/sub/big.bin", big);
    TestClient client = user("dl", {DownloadFile});
    Ticket ticket = askFolder(client, "F");
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = openFolder(*ticket.reference);
    std::vector<Received> items = receiveFolder(transfer, 3, sendAll);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].data, "hello");
    EXPECT_EQ(items[2].path, "sub/big.bin");
    EXPECT_EQ(items[2].data, big);
    EXPECT_EQ(transfer.readUntilClosed(3000), "");
    EXPECT_TRUE(idle());
}

// ---- uploads ----

class FolderUploadTest : public FolderTest {
protected:
    // Runs the upload dialogue for items (path, folder, data): for each, the server's ask or
    // acknowledgement must come first, and for a file its answer says what is sent. Returns
    // the server's answer to each header (kSend, kNext or a resume action).
    struct Item {
        Path path;
        bool folder = false;
        std::string data;
    };
    std::vector<std::string> sendItems(TransferClient& transfer, const std::vector<Item>& items) {
        std::vector<std::string> answers;
        EXPECT_EQ(transfer.readExactly(2), kNext) << "the server asks for the first item";
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            if (!transfer.sendRaw(itemHeader(item.path, item.folder)))
                break;
            auto answer = transfer.readExactly(2);
            if (!answer)
                break;
            if (*answer == u16(2)) {
                auto length = transfer.readExactly(2);
                auto record = transfer.readExactly(static_cast<unsigned char>((*length)[0]) << 8 |
                                                   static_cast<unsigned char>((*length)[1]));
                answer = *answer + *length + *record;
            }
            answers.push_back(*answer);
            if (*answer == kNext)
                continue;
            const uint32_t have = answer->size() > 2 ? resumeOffsetOf(*answer) : 0;
            const std::string stream =
                uploadStream("????", item.path.back(), item.data.substr(have));
            transfer.sendRaw(u32(static_cast<uint32_t>(stream.size())) + stream);
            if (i + 1 < items.size() && transfer.readExactly(2) != kNext)
                break;
        }
        return answers;
    }
    static uint32_t resumeOffsetOf(const std::string& action) {
        // 00 02, length, "RFLT" ... the DATA entry's size at 42 + 4 of the record.
        const std::string record = action.substr(4);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(record.data()) + 46;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    // A complete upload of items as name into path.
    std::vector<std::string> uploadFolder(TestClient& client, const std::string& name,
                                          const Path& path, const std::vector<Item>& items) {
        uint32_t total = 0;
        for (const Item& item : items)
            total += static_cast<uint32_t>(item.data.size());
        Ticket ticket =
            askFolderUpload(client, name, path, static_cast<uint32_t>(items.size()), total);
        EXPECT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        if (!ticket.accepted())
            return {};
        EXPECT_FALSE(ticket.size);
        TransferClient transfer = openFolder(*ticket.reference, false);
        std::vector<std::string> answers = sendItems(transfer, items);
        EXPECT_TRUE(transfer.waitClosed(3000));
        EXPECT_TRUE(idle());
        return answers;
    }
    // Every path below root, "/" after folders, sorted.
    static std::vector<std::string> tree(const std::string& root) {
        std::vector<std::string> paths;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
            std::string path = it->path().lexically_relative(root).string();
            if (it->is_directory() && !it->is_symlink())
                path += "/";
            paths.push_back(path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

TEST_F(FolderUploadTest, AFolderArrivesWholeAndABrokenOneResumes) {
    startServer([](ServerConfig& c) { c.upChatCheck = true; });
    folder("Uploads");
    TestClient reader = user("reader", {ReadChat});
    TestClient client = user("up", {UploadFile, SendChat});
    const std::string b = patterned(3000), top = patterned(20, 1);
    const std::vector<Item> items = {
        {{"sub"}, true, ""}, {{"sub", "b.bin"}, false, b}, {{"top.txt"}, false, top}};
    EXPECT_EQ(uploadFolder(client, "MyDir", {"Uploads"}, items),
              (std::vector<std::string>{kNext, kSend, kSend}));
    EXPECT_EQ(tree(at("Uploads")), (std::vector<std::string>{"MyDir/", "MyDir/sub/",
                                                             "MyDir/sub/b.bin", "MyDir/top.txt"}));
    EXPECT_EQ(fileContents(at("Uploads/MyDir/sub/b.bin")), b);
    EXPECT_EQ(fileContents(at("Uploads/MyDir/top.txt")), top);
    EXPECT_TRUE(logged("varnel.log", "3 items, 2 files, 3020 bytes"));
    EXPECT_TRUE(logged("upload.log", "MyDir"));
    // The chat hears of the folder once, not of each file.
    auto notice = reader.waitFor(TranChatMessage);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->text(FieldData).value_or("").find("MyDir"), std::string::npos);
    EXPECT_FALSE(reader.waitFor(TranChatMessage, 200));

    // A second upload breaks off inside its file: the partial file stays. The next upload of
    // the folder adds to it and resumes the file where it stopped.
    const std::string c = patterned(5000, 2);
    Ticket ticket = askFolderUpload(client, "MyDir", {"Uploads"}, 1, 5000);
    ASSERT_TRUE(ticket.accepted());
    {
        TransferClient transfer = openFolder(*ticket.reference, false);
        EXPECT_EQ(transfer.readExactly(2), kNext);
        transfer.sendRaw(itemHeader({"c.bin"}, false));
        EXPECT_EQ(transfer.readExactly(2), kSend);
        const std::string stream = uploadStream("????", "c.bin", c);
        transfer.sendRaw(u32(static_cast<uint32_t>(stream.size())) +
                         stream.substr(0, stream.size() - 3000));
        EXPECT_TRUE(until([&] {
            return fileExists(at("Uploads/MyDir/c.bin.hpf")) &&
                   fs::file_size(at("Uploads/MyDir/c.bin.hpf")) == 2000;
        }));
    }
    EXPECT_TRUE(idle());
    EXPECT_TRUE(logged("varnel.log", "stop_U/L"));
    const std::vector<std::string> answers =
        uploadFolder(client, "MyDir", {"Uploads"}, {{{"c.bin"}, false, c}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], resumeAction(2000));
    EXPECT_EQ(fileContents(at("Uploads/MyDir/c.bin")), c);
    EXPECT_FALSE(fileExists(at("Uploads/MyDir/c.bin.hpf")));
}

// A large-file session may announce the count and the total in 64 bits; anyone else who sends
// those fields is told they are not granted, and nothing is accepted.
TEST_F(FolderUploadTest, SixtyFourBitCountsNeedTheLargeFileGrant) {
    startServer();
    folder("Uploads");
    auto u64 = [](uint64_t v) {
        return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v));
    };
    const std::vector<F> fields = {{FieldFileName, "Big"},
                                   pathField(FieldFilePath, {"Uploads"}),
                                   {FieldTransferSize, u32(0xFFFFFFFF)},
                                   {FieldTransferSize64, u64(5)},
                                   {FieldFolderCount64, u64(1)}};
    TestClient old = user("old", {UploadFile});
    Ticket refused = ask(old, request(TranUploadFolder, ++mTask, fields));
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(refused.errorCode, 1u);

    TestClient large = modernUser("large", {UploadFile}, CapabilityLargeFiles);
    Ticket ticket = ask(large, request(TranUploadFolder, ++mTask, fields));
    ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
    TransferClient transfer = openFolder(*ticket.reference, false);
    EXPECT_EQ(sendItems(transfer, {{{"f.txt"}, false, "12345"}}), std::vector<std::string>{kSend});
    EXPECT_TRUE(transfer.waitClosed(3000));
    EXPECT_TRUE(idle());
    EXPECT_EQ(fileContents(at("Uploads/Big/f.txt")), "12345");
}

// A modern client's item names are stored as a single upload of that name would store them.
TEST_F(FolderUploadTest, AModernClientsItemNamesAreStoredAsSingleUploadsStoreThem) {
    startServer();
    folder("Uploads");
    TestClient client = modernUser("modern", {UploadFile});
    const std::vector<Item> items = {{{"\xE3\x82\xA2"}, true, ""},                    // ア
                                     {{"\xE3\x82\xA2", "\xC3\xA9.txt"}, false, "e"}}; // é.txt
    EXPECT_EQ(uploadFolder(client, "Dir", {"Uploads"}, items),
              (std::vector<std::string>{kNext, kSend}));
    // CP932 holds ア, not é.
    EXPECT_EQ(tree(at("Uploads")),
              (std::vector<std::string>{"Dir/", "Dir/\x83\x41/", "Dir/\x83\x41/\xC3\xA9.txt"}));
}

// Every item path a request could not name, or that would lead out of the folder, is answered
// "next" and never written; nothing outside the folder changes.
TEST_F(FolderUploadTest, HostileItemPathsAreRefusedAndNothingOutsideIsTouched) {
    TempDir outside;
    writeFile(outside / "victim", "outside the tree");
    startServer([](ServerConfig& c) { c.maxFolderDepth = 3; });
    folder("Uploads/Mine");
    link("Uploads/Mine/escape", outside.path());      // a planted link to a folder
    link("Uploads/Mine/escape.lnk", outside.path());  // and an alias
    link("Uploads/Mine/victim", outside / "victim");  // a planted link to a file
    link("Uploads/Mine/hpf.hpf", outside / "victim"); // as a partial file
    file("Uploads/Mine/taken", "kept");
    TestClient client = user("up", {UploadFile});
    const std::vector<std::string> before = tree(outside.path());

    struct Case {
        const char* what;
        Path path;
        bool folder;
    } cases[] = {
        {"climbs out", {".."}, false},
        {"climbs out further in", {"a", "..", "..", "x"}, false},
        {"a dot name", {".hidden"}, false},
        {"a dot folder", {".dir"}, true},
        {"a separator", {"a/b"}, false},
        {"a backslash", {"a\\b"}, false},
        {"an empty name", {""}, false},
        {"no path", {}, false},
        {"through a planted link", {"escape", "x"}, false},
        {"a folder through it", {"escape", "new"}, true},
        {"through an alias", {"escape.lnk", "x"}, false},
        {"an alias name as a folder", {"new.lnk"}, true},
        {"onto a link", {"victim"}, false},
        {"onto a link as partial", {"hpf"}, false},
        {"onto a file", {"taken"}, false},
        {"too deep", {"1", "2", "3", "4"}, false},
    };
    std::vector<Item> items;
    for (const Case& c : cases)
        items.push_back({c.path, c.folder, "written"});
    items.push_back({{"fine.txt"}, false, "written"});
    const std::vector<std::string> answers = uploadFolder(client, "Mine", {"Uploads"}, items);
    ASSERT_EQ(answers.size(), items.size());
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(answers[i], kNext) << cases[i].what;
    EXPECT_EQ(answers.back(), kSend);
    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_EQ(fileContents(outside / "victim"), "outside the tree");
    EXPECT_EQ(fileContents(at("Uploads/Mine/taken")), "kept");
    EXPECT_EQ(fileContents(at("Uploads/Mine/fine.txt")), "written");
    EXPECT_TRUE(isLink(at("Uploads/Mine/escape")));
    EXPECT_EQ(tree(at("Uploads")),
              (std::vector<std::string>{"Mine/", "Mine/escape", "Mine/escape.lnk", "Mine/fine.txt",
                                        "Mine/hpf.hpf", "Mine/taken", "Mine/victim"}));
}

TEST_F(FolderUploadTest, TheOtherLayoutIsRefusedBeforeAnythingIsWritten) {
    startServer();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    // Each element a 16-bit length and the name.
    const std::string otherHeader = u16(10) + u16(0) + u16(1) + u16(4) + "a.tx";
    struct Case {
        const char* what;
        bool waitsForTheAsk; // the client sends its header only after the server's "next"
    } cases[] = {{"the client speaks first", false}, {"after the ask", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ticket ticket = askFolderUpload(client, "Other", {"Uploads"}, 1, 10);
        ASSERT_TRUE(ticket.accepted());
        TransferClient transfer;
        ASSERT_TRUE(transfer.connect(transferPort()));
        std::string opening = "HTXF" + u32(*ticket.reference) + u32(0) + u16(1) + u16(0);
        if (c.waitsForTheAsk) {
            transfer.sendRaw(opening);
            EXPECT_EQ(transfer.readExactly(2), kNext);
            transfer.sendRaw(otherHeader);
            EXPECT_EQ(transfer.readUntilClosed(3000), "");
        } else {
            transfer.sendRaw(opening + otherHeader);
            EXPECT_EQ(transfer.readUntilClosed(3000), "") << "not even the ask";
        }
        EXPECT_TRUE(idle());
        EXPECT_FALSE(lexists(at("Uploads/Other")));
    }
}

// The count and the sizes a client announces are limits: a file past the total ends the
// transfer before it is written, so does one that does not fit in its own size word, and the
// server reads no item past the count.
TEST_F(FolderUploadTest, TheAnnouncedCountAndSizesAreLimits) {
    startServer();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    Ticket ticket = askFolderUpload(client, "Big", {"Uploads"}, 2, 100);
    ASSERT_TRUE(ticket.accepted());
    {
        TransferClient transfer = openFolder(*ticket.reference, false);
        std::vector<std::string> answers =
            sendItems(transfer, {{{"a"}, false, patterned(60)}, {{"b"}, false, patterned(60)}});
        EXPECT_EQ(answers, (std::vector<std::string>{kSend, kSend}));
        EXPECT_TRUE(transfer.waitClosed(3000));
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(fileContents(at("Uploads/Big/a")), patterned(60));
    EXPECT_FALSE(lexists(at("Uploads/Big/b")));
    EXPECT_FALSE(lexists(at("Uploads/Big/b.hpf")));
    EXPECT_TRUE(logged("varnel.log", "stop_U/L"));

    ticket = askFolderUpload(client, "Short", {"Uploads"}, 1, 100);
    ASSERT_TRUE(ticket.accepted());
    {
        TransferClient transfer = openFolder(*ticket.reference, false);
        EXPECT_EQ(transfer.readExactly(2), kNext);
        transfer.sendRaw(itemHeader({"a"}, false));
        EXPECT_EQ(transfer.readExactly(2), kSend);
        const std::string stream = uploadStream("????", "a", "twelve bytes");
        transfer.sendRaw(u32(static_cast<uint32_t>(stream.size() - 1)) + stream);
        EXPECT_EQ(transfer.readUntilClosed(3000), "");
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(tree(at("Uploads/Short")), std::vector<std::string>{});

    ticket = askFolderUpload(client, "Few", {"Uploads"}, 1, 100);
    ASSERT_TRUE(ticket.accepted());
    TransferClient transfer = openFolder(*ticket.reference, false);
    std::vector<std::string> answers =
        sendItems(transfer, {{{"a"}, false, "one"}, {{"b"}, true, ""}});
    EXPECT_EQ(answers, (std::vector<std::string>{kSend}));
    EXPECT_TRUE(transfer.waitClosed(3000));
    EXPECT_TRUE(idle());
    EXPECT_EQ(tree(at("Uploads/Few")), (std::vector<std::string>{"a"}));
}

// From its request until it ends, nothing in the folder an upload writes into may change
// under it: no rename, move or new item there, nor a rename of the folder itself.
TEST_F(FolderUploadTest, NothingInTheFolderOfAWaitingUploadCanBeChanged) {
    startServer();
    file("Uploads/Held/old.txt", "old");
    file("Uploads/Free/neighbour.txt", "neighbour");
    TestClient client =
        user("all", {UploadFile, RenameItem, MoveItem, CreateFolder, CannotBeDisconnected});
    ASSERT_TRUE(askFolderUpload(client, "Held", {"Uploads"}, 1, 10).accepted());
    auto change = [this](uint16_t id, const Path& path, const std::string& name, F extra) {
        return request(id, ++mTask, {pathField(FieldFilePath, path), {FieldFileName, name}, extra});
    };
    const F none{FieldFileComment, ""};
    struct Case {
        const char* what;
        HLPacket packet;
        bool refused;
    } cases[] = {
        {"rename a file in it",
         change(TranSetFileInfo, {"Uploads", "Held"}, "old.txt", {FieldFileNewName, "new.txt"}),
         true},
        {"move a file out of it",
         change(TranMoveFile, {"Uploads", "Held"}, "old.txt", pathField(FieldFileNewPath, {})),
         true},
        {"a new folder in it", change(TranNewFolder, {"Uploads", "Held"}, "sub", none), true},
        {"rename the folder",
         change(TranSetFileInfo, {"Uploads"}, "Held", {FieldFileNewName, "Gone"}), true},
        {"a neighbour",
         change(TranSetFileInfo, {"Uploads", "Free"}, "neighbour.txt",
                {FieldFileNewName, "renamed.txt"}),
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(client, c.packet).errorCode, c.refused ? 1u : 0u);
    }
    EXPECT_EQ(fileContents(at("Uploads/Held/old.txt")), "old");
    EXPECT_FALSE(lexists(at("Uploads/Held/sub")));
}

TEST_F(FolderUploadTest, UploadRequestsAreChecked) {
    startServer([](ServerConfig& c) { c.maxFolderItems = 10; });
    folder("Uploads/Existing");
    file("Uploads/plain", "a file");
    folder("Public");
    folder("drop boxes/bob/MyDir");
    TestClient some = user("up", {UploadFile, CannotBeDisconnected});
    TestClient anywhere = user("any", {UploadAnywhere, CannotBeDisconnected});
    TestClient none = user("none", {CannotBeDisconnected});
    struct Case {
        const char* what;
        TestClient& client;
        std::string name;
        Path path;
        std::optional<uint32_t> count;
        std::optional<std::string> text; // none: accepted
    } cases[] = {
        {"into an upload folder", some, "New", {"Uploads"}, 2, std::nullopt},
        {"adding to a folder there", some, "Existing", {"Uploads"}, 2, std::nullopt},
        {"anywhere, with the right", anywhere, "New", {"Public"}, 2, std::nullopt},
        {"at the item limit", some, "Ten", {"Uploads"}, 10, std::nullopt},
        {"without the privilege", none, "New", {"Uploads"}, 2, text(119)},
        {"outside an upload folder", some, "New", {"Public"}, 2, text(119)},
        {"no item count", some, "New2", {"Uploads"}, std::nullopt, kTaskError},
        {"past the item limit",
         some,
         "New3",
         {"Uploads"},
         11,
         "More than 10 items cannot be uploaded in one transfer."},
        {"onto a file", some, "plain", {"Uploads"}, 2, text(112)},
        {"a dot name", some, ".hidden", {"Uploads"}, 2, text(112)},
        {"an alias name", some, "x.lnk", {"Uploads"}, 2, text(112)},
        {"onto a folder being uploaded", some, "New", {"Uploads"}, 2, text(112)},
        {"into a folder being uploaded", some, "Inner", {"Uploads", "Existing"}, 2, text(112)},
        {"a missing destination", some, "New", {"Uploads", "missing"}, 2, text(112)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectAnswer(askFolderUpload(c.client, c.name, c.path, c.count, 0), c.text);
    }

    // Into a drop box it cannot look into, a folder that exists there is not revealed: the
    // upload goes to a new name.
    TestClient dropper = user("dropper", {UploadFile});
    uploadFolder(dropper, "MyDir", {"drop boxes", "bob"}, {{{"x"}, false, "dropped"}});
    EXPECT_EQ(fileContents(at("drop boxes/bob/MyDir-2/x")), "dropped");
    EXPECT_TRUE(fs::is_empty(at("drop boxes/bob/MyDir")));
}

} // namespace
