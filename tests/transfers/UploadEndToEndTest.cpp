// Uploads through a running server: who may upload where, the partial file and its final
// name, resuming, an uploader that leaves, the partial file's protection, the notices, and a
// server killed in the middle of an upload; and the attacks on them: links planted in place of
// the partial file, aliases out of upload folders, probes of drop boxes and the takeover of
// another login's partial file.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "support/ServerProcess.h"
#include "support/TrashSandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace transfertest;

namespace {

class UploadTest : public TransferTest {
protected:
    // Requests of file management, answered as a Ticket.
    Ticket rename(TestClient& client, const Path& path, const std::string& name,
                  const std::string& newName) {
        return ask(client, request(TranSetFileInfo, ++mTask,
                                   {pathField(FieldFilePath, path),
                                    {FieldFileName, name},
                                    {FieldFileNewName, newName}}));
    }
    Ticket makeAlias(TestClient& client, const Path& path, const std::string& name,
                     const Path& aliasPath, const std::string& aliasName) {
        return ask(client, request(TranMakeFileAlias, ++mTask,
                                   {pathField(FieldFilePath, path),
                                    {FieldFileName, name},
                                    pathField(FieldFileNewPath, aliasPath),
                                    {FieldFileNewName, aliasName}}));
    }
    // An upload of name that stops after the first `kept` data bytes, leaving them in the
    // partial file of client's login.
    void breakOff(TestClient& client, const std::string& name, const Path& path,
                  const std::string& data, size_t kept) {
        const std::string stream = uploadStream("????", name, data);
        startUpload(client, name, path, stream, uploadHeaderLength(name) + kept).close();
        ASSERT_TRUE(idle());
        ASSERT_EQ(fileContents(partialOf(path, name)), data.substr(0, kept));
    }
};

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
        struct stat st {};
        ASSERT_EQ(::stat(at(std::string("Uploads/") + c.finalName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, 0u) << "file_permissions 0777 makes no executable file";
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

// While an upload waits for its connection or runs, its partial file, its final name and every
// folder holding them stay as they are.
TEST_F(UploadTest, TheNamesOfAWaitingOrRunningUploadCannotBeTouched) {
    if (!pointTrash(true))
        GTEST_SKIP() << "the trash was fixed elsewhere in this process; run under ctest";
    startServer();
    file("Box/inner/other.txt", "other");
    file("Box/inner/spare.txt", "spare");
    file("Elsewhere/x.hpf", "another x.hpf");
    TestClient client = user("all", {UploadFile, UploadAnywhere, DeleteItem, RenameItem, MoveItem,
                                     CreateFolder, CannotBeDisconnected});
    const std::string data = patterned(20000);
    breakOff(client, "x", {"Box", "inner"}, data, 5000);

    auto change = [this](uint16_t id, const Path& path, const std::string& name,
                         std::optional<F> extra = std::nullopt) {
        std::vector<F> fields = {pathField(FieldFilePath, path), {FieldFileName, name}};
        if (extra)
            fields.push_back(*extra);
        return request(id, ++mTask, fields);
    };
    const F toRoot = pathField(FieldFileNewPath, {});
    auto attempts = [&] {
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
            {"rename onto the final name",
             change(TranSetFileInfo, {"Box", "inner"}, "spare.txt", F{FieldFileNewName, "x"})},
            {"move onto the partial name", change(TranMoveFile, {"Elsewhere"}, "x.hpf",
                                                  pathField(FieldFileNewPath, {"Box", "inner"}))},
            {"a folder of the final name", change(TranNewFolder, {"Box", "inner"}, "x")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Ticket ticket = ask(client, c.packet);
            ASSERT_TRUE(ticket.answered);
            EXPECT_EQ(ticket.errorCode, 1u);
            EXPECT_EQ(fileContents(at("Box/inner/x.hpf")), data.substr(0, 5000));
            EXPECT_FALSE(lexists(at("Box/inner/x")));
        }
        EXPECT_EQ(fileContents(at("Box/inner/spare.txt")), "spare");
        EXPECT_EQ(fileContents(at("Elsewhere/x.hpf")), "another x.hpf");
    };

    const std::string rest = uploadStream("????", "x", data.substr(5000));
    Ticket waiting = askUpload(client, "x", {"Box", "inner"}, static_cast<uint32_t>(rest.size()));
    ASSERT_TRUE(waiting.accepted());
    ASSERT_EQ(waiting.resume, resumeData(5000));
    {
        SCOPED_TRACE("waiting");
        attempts();
    }
    TransferClient transfer = open(*waiting.reference, static_cast<uint32_t>(rest.size()));
    ASSERT_TRUE(transfer.sendRaw(rest.substr(0, uploadHeaderLength("x"))));
    ASSERT_TRUE(eventually([](TransferCoordinator& t) { return !t.runningUploads().empty(); }));
    {
        SCOPED_TRACE("running");
        attempts();
    }
    // The neighbour is not protected.
    EXPECT_EQ(ask(client, change(TranDeleteFile, {"Box", "inner"}, "other.txt")).errorCode, 0u);

    ASSERT_TRUE(finishUpload(transfer, rest, uploadHeaderLength("x")));
    EXPECT_EQ(
        ask(client, change(TranSetFileInfo, {}, "Box", F{FieldFileNewName, "Crate"})).errorCode, 0u)
        << "the folder is free once the upload ended";
    EXPECT_EQ(fileContents(at("Crate/inner/x")), data);
}

// The attack: upload rights with rename and make-alias rights let a user put a link where an
// accepted upload will write, to any file the tree reaches or an operator's alias leads to.
// Whatever is put there between the request and the transfer connection, only the file the
// request saw is written: a new one where nothing was, or the very partial file it resumes.
TEST_F(UploadTest, NothingPutInPlaceOfThePartialFileIsWrittenThrough) {
    startServer();
    folder("Uploads");
    file("victim.txt", "precious");
    const std::string outside = f.dir() / "outside.txt";
    writeFile(outside, "outside the tree");
    TestClient client = user("mallory", {UploadFile, RenameItem, MakeAlias, CannotBeDisconnected});

    // Through the protocol: the name the waiting upload will write cannot be taken.
    const std::string data = patterned(3000);
    const std::string stream = uploadStream("????", "victim", data);
    Ticket ticket = askUpload(client, "victim", {"Uploads"}, static_cast<uint32_t>(stream.size()));
    ASSERT_TRUE(ticket.accepted());
    ASSERT_EQ(makeAlias(client, {}, "victim.txt", {"Uploads"}, "x").errorCode, 0u);
    Ticket renamed = rename(client, {"Uploads"}, "x.lnk", "victim.hpf");
    EXPECT_EQ(renamed.errorCode, 1u);
    EXPECT_EQ(renamed.error, kTaskError);
    TransferClient transfer = open(*ticket.reference, static_cast<uint32_t>(stream.size()));
    ASSERT_TRUE(transfer.sendRaw(stream));
    EXPECT_TRUE(transfer.waitClosed(5000));
    ASSERT_TRUE(idle());
    EXPECT_EQ(fileContents(at("victim.txt")), "precious");
    EXPECT_EQ(fileContents(at("Uploads/victim")), data);

    // On the disk, past every check of the request.
    enum class Plant { LinkToVictim, LinkOutside, PlainFile };
    struct Case {
        const char* what;
        bool resumes; // the request offered to resume the user's own partial file
        Plant plant;
    } cases[] = {
        {"a link where no partial file was", false, Plant::LinkToVictim},
        {"a link to a file outside the tree", false, Plant::LinkOutside},
        {"a file where no partial file was", false, Plant::PlainFile},
        {"a link in place of the partial file", true, Plant::LinkToVictim},
        {"another file in place of the partial file", true, Plant::PlainFile},
    };
    unsigned n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "item" + std::to_string(++n);
        const std::string partial = at("Uploads/" + name + ".hpf");
        const std::string bytes = patterned(4000, n);
        if (c.resumes)
            breakOff(client, name, {"Uploads"}, bytes, 1000);
        const std::string rest = uploadStream("????", name, bytes.substr(c.resumes ? 1000 : 0));
        Ticket t = askUpload(client, name, {"Uploads"}, static_cast<uint32_t>(rest.size()));
        ASSERT_TRUE(t.accepted());
        EXPECT_EQ(t.resume.has_value(), c.resumes);
        std::filesystem::remove(partial);
        switch (c.plant) {
        case Plant::LinkToVictim:
            ASSERT_EQ(::symlink(at("victim.txt").c_str(), partial.c_str()), 0);
            break;
        case Plant::LinkOutside:
            ASSERT_EQ(::symlink(outside.c_str(), partial.c_str()), 0);
            break;
        case Plant::PlainFile:
            writeFile(partial, "planted");
            break;
        }
        TransferClient x = open(*t.reference, static_cast<uint32_t>(rest.size()));
        x.sendRaw(rest); // the server may close before it has read everything
        EXPECT_TRUE(x.waitClosed(5000));
        ASSERT_TRUE(idle());
        EXPECT_EQ(fileContents(at("victim.txt")), "precious");
        EXPECT_EQ(fileContents(outside), "outside the tree");
        if (c.plant == Plant::PlainFile)
            EXPECT_EQ(fileContents(partial), "planted");
        else
            EXPECT_TRUE(isLink(partial));
        EXPECT_FALSE(lexists(at("Uploads/" + name)));
    }
    EXPECT_TRUE(logged("error.log", "could not open upload file"));
}

// An alias lends its name, never its folder's rules: an upload goes where the path really leads,
// under the rules of that place.
TEST_F(UploadTest, TheUploadFolderRuleIsThatOfTheFolderThePathLeadsTo) {
    startServer();
    folder("Uploads");
    folder("Public");
    std::filesystem::create_symlink(at("Public"), at("Uploads/Public.lnk"));
    std::filesystem::create_symlink(at("Uploads"), at("Inbox.lnk"));
    TestClient some = user("some", {UploadFile});
    struct Case {
        const char* what;
        Path path;
        std::optional<std::string> text; // none: accepted
    } cases[] = {
        {"out of an upload folder through an alias", {"Uploads", "Public.lnk"}, text(119)},
        {"past the alias to a missing folder", {"Uploads", "Public.lnk", "missing"}, text(119)},
        {"into an upload folder through an alias", {"Inbox.lnk"}, std::nullopt},
        {"into an upload folder", {"Uploads"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ticket ticket = askUpload(some, c.what, c.path, 1000);
        ASSERT_TRUE(ticket.answered);
        EXPECT_EQ(ticket.error, c.text);
        EXPECT_EQ(ticket.accepted(), !c.text);
    }
}

// A user who may not look into a drop box learns nothing of what it holds from any answer to an
// upload request, and what the upload brings touches nothing that is there.
TEST_F(UploadTest, ADropBoxAnswersAnUploaderWhoCannotSeeInsideTheSameWhateverItHolds) {
    // The probe asks for more uploads at once than one user may have waiting.
    startServer([](ServerConfig& c) { c.maxWaitingPerUser = 64; });
    file("victim.txt", "precious");
    file("Staff drop box/exists.txt", "kept");
    folder("Staff drop box/sub");
    folder("Staff drop box/odd.hpf");
    std::filesystem::create_symlink(at("victim.txt"), at("Staff drop box/link.txt"));
    std::filesystem::create_symlink(at("Staff drop box"), at("Mail.lnk"));
    TestClient owner = user("owner", {UploadFile, ViewDropBoxes});
    const std::string draft = patterned(9000, 7);
    breakOff(owner, "draft.txt", {"Staff drop box"}, draft, 3000);
    TestClient guest = user("guest2", {UploadFile, CannotBeDisconnected});

    // Every name, there or not, gets the answer of a new name.
    const char* names[] = {"fresh.txt", "exists.txt", "draft.txt", "sub", "odd", "link.txt"};
    for (const Path& box : {Path{"Staff drop box"}, Path{"Mail.lnk"}}) {
        for (const char* name : names) {
            for (bool options : {false, true}) {
                SCOPED_TRACE(box[0] + "/" + name + (options ? ", asking to resume" : ""));
                Ticket ticket = askUpload(guest, name, box, 1000, options);
                ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
                EXPECT_EQ(ticket.resume, options ? std::optional(resumeData(0)) : std::nullopt);
            }
        }
    }
    leave(guest, "guest2"); // its waiting uploads go, and their slots
    TestClient probe = user("probe", {UploadFile, CannotBeDisconnected});
    // Nor do its folders show: a path into one is refused whether it is there or not.
    for (const Path& path :
         {Path{"Staff drop box", "sub"}, Path{"Staff drop box", "none"}, Path{"Mail.lnk", "sub"}}) {
        SCOPED_TRACE(path.back());
        Ticket ticket = askUpload(probe, "x", path, 1000);
        EXPECT_EQ(ticket.error, text(112));
    }

    // The uploads land beside what is there.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(
            upload(probe, name, {"Staff drop box"}, "????", std::string("from probe: ") + name));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(fileContents(at("victim.txt")), "precious");
    EXPECT_EQ(fileContents(at("Staff drop box/exists.txt")), "kept");
    EXPECT_EQ(fileContents(at("Staff drop box/draft.txt.hpf")), draft.substr(0, 3000));
    EXPECT_TRUE(isLink(at("Staff drop box/link.txt")));
    EXPECT_EQ(fileContents(at("Staff drop box/fresh.txt")), "from probe: fresh.txt");
    EXPECT_EQ(fileContents(at("Staff drop box/exists-2.txt")), "from probe: exists.txt");
    EXPECT_EQ(fileContents(at("Staff drop box/draft-2.txt")), "from probe: draft.txt");
    EXPECT_EQ(fileContents(at("Staff drop box/sub-2")), "from probe: sub");

    // Who may look inside gets the answers of an open folder.
    EXPECT_EQ(askUpload(owner, "exists.txt", {"Staff drop box"}, 1000).error, text(112));
    Ticket resumed = askUpload(owner, "draft.txt", {"Staff drop box"}, 1000);
    EXPECT_EQ(resumed.resume, resumeData(3000));
}

// A partial file is resumed only by the login that started it; anyone else's upload of the name
// goes to a new file, in a drop box and in an open folder alike, and the owner resumes after.
TEST_F(UploadTest, NoUploadResumesAPartialFileAnotherLoginStarted) {
    startServer();
    folder("drop boxes/victim");
    folder("Uploads");
    TestClient victim = user("victim", {UploadFile});
    TestClient intruder = user("intruder", {UploadFile});
    for (const Path& path : {Path{"drop boxes", "victim"}, Path{"Uploads"}}) {
        SCOPED_TRACE(path.back());
        const std::string data = patterned(50000, 3);
        breakOff(victim, "report.txt", path, data, 20000);

        const std::string intruding = uploadStream("????", "report.txt", "the intruder's bytes");
        Ticket taken =
            askUpload(intruder, "report.txt", path, static_cast<uint32_t>(intruding.size()));
        ASSERT_TRUE(taken.accepted());
        EXPECT_FALSE(taken.resume) << "offered another login's partial file";
        TransferClient intrusion = open(*taken.reference, static_cast<uint32_t>(intruding.size()));
        ASSERT_TRUE(finishUpload(intrusion, intruding, 0));
        EXPECT_EQ(fileContents(partialOf(path, "report.txt")), data.substr(0, 20000));

        const std::string rest = uploadStream("????", "report.txt", data.substr(20000));
        Ticket own = askUpload(victim, "report.txt", path, static_cast<uint32_t>(rest.size()));
        ASSERT_EQ(own.resume, resumeData(20000));
        TransferClient transfer = open(*own.reference, static_cast<uint32_t>(rest.size()));
        ASSERT_TRUE(finishUpload(transfer, rest, 0));
        std::string folder = partialOf(path, "report.txt");
        folder.resize(folder.size() - std::string("report.txt.hpf").size());
        EXPECT_EQ(fileContents(folder + "report.txt"), data);
        EXPECT_EQ(fileContents(folder + "report-2.txt"), "the intruder's bytes");
    }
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
    std::filesystem::create_symlink(at("Staff drop box"), at("Inbox"));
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
        {both, "linked", {"Inbox"}, false, false}, // a plain link into the drop box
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
