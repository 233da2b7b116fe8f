// Uploads through a running server: who may upload where, the partial file and its final
// name, resuming, an uploader that leaves, the partial file's protection, the notices, and a
// server killed in the middle of an upload.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "support/ServerProcess.h"
#include "support/TrashSandbox.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace transfertest;

namespace {

using UploadTest = TransferTest;

TEST_F(UploadTest, ACompletedUploadTakesItsFinalName) {
    startServer();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    struct Case {
        const char* name;
        const char* type;
        const char* finalName;
        std::optional<std::string> resourceFork = std::nullopt;
        bool sizeInOpening = true; // else 0: the size of the request applies
        bool glued = false;        // the opening and the stream in one write
    } cases[] = {
        {"song", "MPG3", "song.mp3"},
        {"photo.jpg", "MPG3", "photo.jpg"},
        {"notes", "zzzz", "notes"},
        {"picture", "JPEG", "picture.jpg", std::string("resource fork bytes")},
        {"tune", "MPG3", "tune.mp3", std::nullopt, false},
        {"glued", "MPG3", "glued.mp3", std::nullopt, true, true},
    };
    unsigned seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = patterned(30000, ++seed);
        const std::string stream = uploadStream(c.type, c.name, data, c.resourceFork);
        Ticket ticket =
            askUpload(client, c.name, {"Uploads"}, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        EXPECT_FALSE(ticket.resume) << "nothing to resume";
        const uint32_t sizeSent = c.sizeInOpening ? static_cast<uint32_t>(stream.size()) : 0;
        TransferClient transfer;
        ASSERT_TRUE(transfer.connect(transferPort()));
        if (c.glued) {
            ASSERT_TRUE(transfer.sendRaw(
                TransferClient::handshakeBytes(*ticket.reference, sizeSent) + stream));
        } else {
            ASSERT_TRUE(transfer.sendHandshake(*ticket.reference, sizeSent));
            ASSERT_TRUE(transfer.sendRaw(stream));
        }
        EXPECT_TRUE(transfer.waitClosed(5000)) << "the server closes once every byte is in";
        ASSERT_TRUE(idle());
        EXPECT_EQ(fileContents(at(std::string("Uploads/") + c.finalName)), data);
        EXPECT_FALSE(fileExists(at(std::string("Uploads/") + c.name + ".hpf")));
    }
    f.onServer([](HLServer& s) { EXPECT_EQ(s.transfers().finishedUploads().count, 6u); });
    EXPECT_TRUE(logged("varnel.log", "end_U/L"));
    EXPECT_TRUE(logged("upload.log", "song"));
}

TEST_F(UploadTest, ACompletedUploadNeverReplacesAnItemThatAppeared) {
    startServer();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    const std::string data = patterned(20000);
    const std::string stream = uploadStream("TEXT", "report.txt", data);
    TransferClient transfer = startUpload(client, "report.txt", {"Uploads"}, stream, 10000);
    file("Uploads/report.txt", "written meanwhile");
    ASSERT_TRUE(finishUpload(transfer, stream, 10000));
    EXPECT_EQ(fileContents(at("Uploads/report.txt")), "written meanwhile");
    EXPECT_EQ(fileContents(at("Uploads/report.txt.hpf")), data);
}

// An upload that breaks off keeps what came in its partial file; the next request for the
// name offers to resume there, and the rest completes the file.
TEST_F(UploadTest, ABrokenOffUploadResumesWhereItStopped) {
    startServer();
    folder("Uploads");
    file("Uploads/empty.hpf", "");
    TestClient client = user("up", {UploadFile});
    const std::string data = patterned(100000);
    const std::string stream = uploadStream("MPG3", "big", data);
    const size_t header = uploadHeaderLength("big");
    startUpload(client, "big", {"Uploads"}, stream, header + 40000).close();
    ASSERT_TRUE(idle());
    EXPECT_EQ(fileContents(at("Uploads/big.hpf")), data.substr(0, 40000));
    EXPECT_FALSE(fileExists(at("Uploads/big.mp3")));
    EXPECT_TRUE(logged("varnel.log", "stop_U/L"));

    // The resume record of the reply: the partial file's size, also when it is 0 and the
    // client asked for one.
    struct Case {
        const char* name;
        bool options;
        std::optional<std::string> resume;
    } cases[] = {
        {"fresh", false, std::nullopt},
        {"fresh, asking", true, resumeData(0)},
        {"empty", false, std::nullopt},
        {"empty, asking", true, resumeData(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ticket ticket = askUpload(client, c.name, {"Uploads"}, 1000, c.options);
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
        EXPECT_EQ(ticket.resume, c.resume);
    }

    const std::string rest = uploadStream("MPG3", "big", data.substr(40000));
    Ticket second = askUpload(client, "big", {"Uploads"}, static_cast<uint32_t>(rest.size()));
    ASSERT_TRUE(second.accepted());
    EXPECT_EQ(second.resume, resumeData(40000));
    TransferClient transfer = open(*second.reference, static_cast<uint32_t>(rest.size()));
    ASSERT_TRUE(finishUpload(transfer, rest, 0));
    EXPECT_EQ(fileContents(at("Uploads/big.mp3")), data);
    EXPECT_FALSE(fileExists(at("Uploads/big.hpf")));
}

TEST_F(UploadTest, AnUploaderWhoLeavesMidStreamStillCompletesTheFile) {
    startServer();
    folder("Uploads");
    TestClient client = user("up", {UploadFile});
    const std::string data = patterned(60000);
    const std::string stream = uploadStream("MPG3", "song", data);
    TransferClient transfer = startUpload(client, "song", {"Uploads"}, stream, 20000);
    leave(client, "up");
    ASSERT_TRUE(finishUpload(transfer, stream, 20000));
    EXPECT_EQ(fileContents(at("Uploads/song.mp3")), data);
    EXPECT_FALSE(fileExists(at("Uploads/song.hpf")));
    // The end line names the session, which has gone.
    EXPECT_FALSE(logged("varnel.log", "end_U/L"));
}

// While an upload runs, its partial file and every folder holding it stay where they are.
TEST_F(UploadTest, ThePartialFileOfARunningUploadCannotBeMovedOrRemoved) {
    if (!pointTrash(true))
        GTEST_SKIP() << "the trash was fixed elsewhere in this process; run under ctest";
    startServer();
    file("Box/inner/other.txt", "other");
    TestClient client = user("all", {UploadFile, UploadAnywhere, DeleteItem, RenameItem, MoveItem,
                                     CannotBeDisconnected});
    const std::string data = patterned(20000);
    const std::string stream = uploadStream("????", "x", data);
    TransferClient transfer = startUpload(client, "x", {"Box", "inner"}, stream, 10000);

    auto change = [this](uint16_t id, const Path& path, const std::string& name,
                         std::optional<F> extra = std::nullopt) {
        std::vector<F> fields = {pathField(FieldFilePath, path), {FieldFileName, name}};
        if (extra)
            fields.push_back(*extra);
        return request(id, ++mTask, fields);
    };
    const F toRoot = pathField(FieldFileNewPath, {});
    struct Case {
        const char* what;
        HLPacket packet;
    } cases[] = {
        {"delete the partial file", change(TranDeleteFile, {"Box", "inner"}, "x.hpf")},
        {"rename it",
         change(TranSetFileInfo, {"Box", "inner"}, "x.hpf", F{FieldFileNewName, "y.hpf"})},
        {"move it", change(TranMoveFile, {"Box", "inner"}, "x.hpf", toRoot)},
        {"delete its folder", change(TranDeleteFile, {"Box"}, "inner")},
        {"move its folder", change(TranMoveFile, {"Box"}, "inner", toRoot)},
        {"rename the folder above",
         change(TranSetFileInfo, {}, "Box", F{FieldFileNewName, "Crate"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ticket ticket = ask(client, c.packet);
        ASSERT_TRUE(ticket.answered);
        EXPECT_EQ(ticket.errorCode, 1u);
        EXPECT_TRUE(fileExists(at("Box/inner/x.hpf")));
    }
    // The neighbour is not protected.
    EXPECT_EQ(ask(client, change(TranDeleteFile, {"Box", "inner"}, "other.txt")).errorCode, 0u);

    ASSERT_TRUE(finishUpload(transfer, stream, 10000));
    EXPECT_EQ(
        ask(client, change(TranSetFileInfo, {}, "Box", F{FieldFileNewName, "Crate"})).errorCode, 0u)
        << "the folder is free once the upload ended";
    EXPECT_EQ(fileContents(at("Crate/inner/x")), data);
}

// Who may upload where, and max_upload, which counts the running uploads and the requests
// still waiting for their connection.
TEST_F(UploadTest, UploadRequestsAreCheckedThenCounted) {
    startServer([](ServerConfig& c) { c.maxUploads = 2; });
    folder("Uploads/inner");
    folder("Public");
    file("Uploads/taken", "there");
    TestClient none = user("none", {DownloadFile});
    TestClient some = user("some", {UploadFile});
    TestClient any = user("any", {UploadFile, UploadAnywhere});
    struct Case {
        const char* what;
        TestClient& client;
        Path path;
        std::string name;
        std::optional<std::string> text; // none: accepted
        bool run = false;                // an accepted upload that connects and runs
    } cases[] = {
        {"without the privilege", none, {"Uploads"}, "a", text(119)},
        {"outside an upload folder", some, {"Public"}, "b", text(119)},
        {"into a missing folder", any, {"missing"}, "c", text(112)},
        {"a name that climbs out", any, {"Uploads"}, "../escape", text(112)},
        {"a path that climbs out", any, {"Uploads", ".."}, "escape", text(112)},
        {"over an item", some, {"Uploads"}, "taken", text(112)},
        {"below an upload folder", some, {"Uploads", "inner"}, "d", std::nullopt, true},
        {"into a partial file in use", any, {"Uploads", "inner"}, "d", text(112)},
        {"anywhere", any, {"Public"}, "e", std::nullopt},
        {"past max_upload", any, {"Public"}, "f", kTaskError},
    };
    std::vector<TransferClient> running;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = uploadStream("????", c.name, patterned(20000));
        Ticket ticket = askUpload(c.client, c.name, c.path, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(ticket.answered);
        if (c.text) {
            EXPECT_EQ(ticket.errorCode, 1u);
            EXPECT_EQ(ticket.error, c.text);
            EXPECT_FALSE(ticket.reference);
            continue;
        }
        ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("");
        if (c.run)
            running.push_back(
                beginUpload(*ticket.reference, stream, 1000, partialOf(c.path, c.name)));
    }
    f.onServer([](HLServer& s) {
        EXPECT_EQ(s.transfers().runningUploads().size(), 1u);
        EXPECT_EQ(s.transfers().waiting().size(), 1u);
    });
    EXPECT_EQ(fileContents(at("Uploads/taken")), "there");
    EXPECT_FALSE(fileExists(at("escape.hpf")) || fileExists(f.dir() / "escape.hpf"));
}

// A completed upload is told in the chat (by an uploader who may chat) and on the board (by
// one who may post), except for uploads into drop boxes.
TEST_F(UploadTest, ACompletedUploadIsAnnouncedInTheChatAndOnTheBoard) {
    startServer([](ServerConfig& c) {
        c.upChatCheck = true;
        c.upNewsCheck = true;
    });
    folder("Uploads");
    folder("Staff drop box");
    TestClient reader = user("reader", {ReadChat});
    TestClient deaf = user("deaf", {});
    TestClient both = user("both", {UploadFile, SendChat, PostNews, ViewDropBoxes});
    TestClient chatter = user("chatter", {UploadFile, SendChat});
    TestClient poster = user("poster", {UploadFile, PostNews});
    struct Case {
        TestClient& uploader;
        const char* name;
        Path path;
        bool chat, board;
    } cases[] = {
        {both, "song", {"Uploads"}, true, true},
        {chatter, "chatted", {"Uploads"}, true, false},
        {poster, "posted", {"Uploads"}, false, true},
        {both, "boxed", {"Staff drop box"}, false, false},
    };
    const std::string board = f.dir() / "data/MessageBoard.txt";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(upload(c.uploader, c.name, c.path, "MPG3", patterned(5000)));
        ASSERT_TRUE(idle());
        auto notice = reader.waitFor(TranChatMessage, c.chat ? 3000 : 300);
        EXPECT_EQ(notice.has_value(), c.chat);
        if (notice) {
            EXPECT_NE(notice->text(FieldData).value_or("").find(c.name), std::string::npos);
        }
        EXPECT_EQ(until([&] { return fileContents(board).find(c.name) != std::string::npos; },
                        c.board ? 3000 : 0),
                  c.board);
    }
    while (auto t = deaf.readTransaction(100))
        EXPECT_NE(t->id(), TranChatMessage) << "chat for a user without ReadChat";
}

// kill -9 in the middle of an upload: what reached the disk is the start of the file, and the
// next server offers to resume from there.
TEST(UploadCrashTest, AServerKilledMidUploadLeavesAResumablePartialFile) {
    TempDir dir;
    prepareWorkingFolder(dir.path());
    const uint16_t port = freePortBlock();
    writeFile(dir / "data/varnel.ini", testProfile(port));
    const std::string data = patterned(100000);
    const std::string stream = uploadStream("????", "big.bin", data);
    const size_t header = uploadHeaderLength("big.bin");
    const std::string partial = dir / "files/big.bin.hpf";

    auto loggedIn = [&](TestClient& client) {
        ASSERT_TRUE(client.connect(port) && client.handshake());
        auto reply = client.login("op", std::string("admin"), "qorvu");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->packet.errorCode(), 0u);
    };
    auto askUpload = [&](TestClient& client, uint32_t task, uint32_t total) {
        EXPECT_TRUE(client.send(uploadRequest(task, "big.bin", {}, total)));
        auto reply = client.waitFor(0);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0 && reply->integer(FieldTransferRef));
        return reply;
    };
    {
        ServerProcess server(dir.path(), {});
        ASSERT_TRUE(server.waitListening(port));
        TestClient client;
        loggedIn(client);
        auto reply = askUpload(client, 2, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(reply && reply->integer(FieldTransferRef));
        TransferClient transfer;
        ASSERT_TRUE(transfer.connect(static_cast<uint16_t>(port + 1)));
        ASSERT_TRUE(transfer.sendHandshake(*reply->integer(FieldTransferRef),
                                           static_cast<uint32_t>(stream.size())));
        ASSERT_TRUE(transfer.sendRaw(stream.substr(0, header + 80000)));
        ASSERT_TRUE(until([&] { return !fileContents(partial).empty(); })) << "nothing on disk";
        server.signal(SIGKILL);
        server.wait();
    }
    // Whatever made it to disk is the start of the file: that is where the upload resumes.
    const std::string kept = fileContents(partial);
    ASSERT_FALSE(kept.empty());
    ASSERT_LE(kept.size(), 80000u);
    EXPECT_EQ(kept, data.substr(0, kept.size()));
    const uint32_t onDisk = static_cast<uint32_t>(kept.size());

    ServerProcess server(dir.path(), {});
    ASSERT_TRUE(server.waitListening(port));
    TestClient client;
    loggedIn(client);
    const std::string rest = uploadStream("????", "big.bin", data.substr(onDisk));
    auto reply = askUpload(client, 2, static_cast<uint32_t>(rest.size()));
    ASSERT_TRUE(reply && reply->integer(FieldTransferRef));
    auto resume = reply->packet.lastField(FieldResumeData);
    ASSERT_TRUE(resume);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resume->data()), resume->length()),
              resumeData(onDisk));
    TransferClient transfer;
    ASSERT_TRUE(transfer.connect(static_cast<uint16_t>(port + 1)));
    ASSERT_TRUE(transfer.sendHandshake(*reply->integer(FieldTransferRef),
                                       static_cast<uint32_t>(rest.size())));
    ASSERT_TRUE(transfer.sendRaw(rest));
    EXPECT_TRUE(transfer.waitClosed(5000));
    EXPECT_TRUE(until([&] { return fileContents(dir / "files/big.bin") == data; }));
    EXPECT_FALSE(fileExists(partial));
    server.signal();
    EXPECT_EQ(server.wait(), 0);
}

} // namespace
