// A running server with its transfer port, and the requests and transfer connections of the
// end-to-end transfer tests: ask for a transfer on the protocol connection, then move its bytes
// on the transfer port.
#pragma once

#include "files/FileWire.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "support/TransferClient.h"
#include "transfers/HLFileServer.h"
#include "transfers/TransferCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace transfertest {

using namespace filewire;
using namespace transferbytes;
using Path = std::vector<std::string>;

const std::string kTaskError = "Task Error";

inline std::string text(int id) {
    return MessageTable::text(id);
}

// A download's end waits for the client to close; here it waits briefly, so that reading until
// the server closes shows every byte it sent without holding a test up.
inline TransferTimings quickTimings() {
    TransferTimings t;
    t.endPause = std::chrono::milliseconds(150);
    return t;
}

inline HLPacket downloadRequest(uint32_t task, const std::string& name, const Path& path,
                                std::optional<uint32_t> offset = std::nullopt, bool raw = false) {
    std::vector<F> fields = {{FieldFileName, name}, pathField(FieldFilePath, path)};
    if (offset)
        fields.push_back({FieldResumeData, resumeData(*offset)});
    if (raw)
        fields.push_back({FieldTransferOptions, u16(1)});
    return request(TranDownloadFile, task, fields);
}

// total: every byte the client will send on the transfer connection.
inline HLPacket uploadRequest(uint32_t task, const std::string& name, const Path& path,
                              uint32_t total, bool options = false) {
    std::vector<F> fields = {
        {FieldFileName, name}, pathField(FieldFilePath, path), {FieldTransferSize, u32(total)}};
    if (options)
        fields.push_back({FieldTransferOptions, u16(1)});
    return request(TranUploadFile, task, fields);
}

// Polls until pred holds (at most timeoutMs).
inline bool until(const std::function<bool()>& pred, int timeoutMs = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The answer to a transfer request.
struct Ticket {
    uint32_t errorCode = 0;
    std::optional<std::string> error;  // field 100
    std::optional<uint32_t> reference; // field 107
    std::optional<uint32_t> size;      // field 108
    std::optional<std::string> resume; // field 203, raw bytes
    std::optional<uint32_t> itemCount; // field 220 (folder downloads)
    std::optional<uint32_t> waiting;   // field 116 (folder downloads)
    size_t waitingWidth = 0;           // bytes of field 116
    bool answered = false;             // a reply came at all

    bool accepted() const { return answered && errorCode == 0 && reference.has_value(); }
};

class TransferTest : public ::testing::Test {
protected:
    // No SIGPIPE handling here: a client that goes in the middle of a download must not end
    // the process that hosts the server, whatever that process does with the signal.
    TransferTest() = default;
    ~TransferTest() override { setTransferTimingsForTesting({}); }

    void startServer(const std::function<void(ServerConfig&)>& configure = {},
                     const TransferTimings& timings = quickTimings()) {
        setTransferTimingsForTesting(timings);
        f.start([&](ServerConfig& c) {
            c.maxClientPerAddr = 20;
            if (configure)
                configure(c);
        });
    }

    // Over TLS (mTls): the TLS transfer port.
    uint16_t transferPort() const {
        return static_cast<uint16_t>((mTls ? f.tlsPort() : f.port()) + 1);
    }
    std::string files() const { return f.dir() / "files/"; }
    std::string at(const std::string& relative) const { return files() + relative; }
    void file(const std::string& relative, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        writeFile(at(relative), bytes);
    }
    // A file of size bytes that takes no room on disk (it reads as zeros).
    void sparseFile(const std::string& relative, uint64_t size) {
        file(relative, "");
        ASSERT_EQ(::truncate(at(relative).c_str(), static_cast<off_t>(size)), 0) << relative;
    }
    void folder(const std::string& relative) { std::filesystem::create_directories(at(relative)); }

    // A listed client of a new account holding bits.
    TestClient user(const std::string& login, std::initializer_list<unsigned> bits,
                    const char* sourceAddress = nullptr) {
        f.createAccount(login, bits);
        return f.connectListed(login, login + "-nick", nullptr, sourceAddress);
    }

    // A client of a new account holding bits that logs in as a current one does (version 190),
    // offering these capabilities.
    TestClient modernUser(const std::string& login, std::initializer_list<unsigned> bits,
                          std::optional<uint16_t> offered = std::nullopt) {
        f.createAccount(login, bits);
        TestClient c = f.connect();
        HLPacket login107 = TestClient::loginRequest(login + "-nick", login, "", 190);
        if (offered)
            login107.addIntField(FieldCapabilities, *offered, 2);
        EXPECT_TRUE(c.send(login107));
        auto reply = c.waitFor(0);
        EXPECT_TRUE(reply && reply->packet.errorCode() == 0) << login;
        return c;
    }

    // Sends the request and reads its reply (other transactions before it are dropped).
    Ticket ask(TestClient& client, const HLPacket& packet) {
        Ticket ticket;
        if (!client.send(packet))
            return ticket;
        for (auto t = client.waitFor(0); t; t = client.waitFor(0)) {
            if (t->packet.taskNumber() != packet.taskNumber())
                continue;
            ticket.answered = true;
            ticket.errorCode = t->packet.errorCode();
            ticket.error = t->text(FieldErrorText);
            ticket.reference = t->integer(FieldTransferRef);
            ticket.size = t->integer(FieldTransferSize);
            if (auto field = t->packet.lastField(FieldResumeData))
                ticket.resume =
                    std::string(reinterpret_cast<const char*>(field->data()), field->length());
            ticket.itemCount = t->integer(FieldFolderItemCount);
            ticket.waiting = t->integer(FieldWaitingCount);
            if (auto field = t->packet.lastField(FieldWaitingCount))
                ticket.waitingWidth = field->length();
            break;
        }
        return ticket;
    }
    Ticket askDownload(TestClient& client, const std::string& name, const Path& path = {},
                       std::optional<uint32_t> offset = std::nullopt, bool raw = false) {
        return ask(client, downloadRequest(++mTask, name, path, offset, raw));
    }
    Ticket askUpload(TestClient& client, const std::string& name, const Path& path, uint32_t total,
                     bool options = false) {
        return ask(client, uploadRequest(++mTask, name, path, total, options));
    }

    // A transfer connection that has sent its opening.
    TransferClient open(uint32_t reference, uint32_t dataSize = 0,
                        const char* sourceAddress = nullptr) {
        TransferClient transfer;
        EXPECT_TRUE(mTls ? transfer.connectTls(transferPort(), sourceAddress)
                         : transfer.connect(transferPort(), sourceAddress));
        EXPECT_TRUE(transfer.sendHandshake(reference, dataSize));
        return transfer;
    }

    // A transfer connection for a download that runs (not queued) once it has opened.
    TransferClient openRunning(uint32_t reference) {
        TransferClient transfer = open(reference);
        EXPECT_TRUE(eventually([reference](TransferCoordinator& t) {
            for (TransferWorker* w : t.runningDownloads())
                if (w->record().reference == reference)
                    return true;
            return false;
        })) << "the download does not run";
        return transfer;
    }

    // A whole download: every byte of the transfer connection; nullopt when it was refused or
    // the connection did not end in time.
    std::optional<std::string> download(TestClient& client, const std::string& name,
                                        const Path& path = {},
                                        std::optional<uint32_t> offset = std::nullopt,
                                        bool raw = false) {
        Ticket ticket = askDownload(client, name, path, offset, raw);
        EXPECT_TRUE(ticket.accepted()) << name << ": " << ticket.error.value_or("no reply");
        if (!ticket.accepted())
            return std::nullopt;
        TransferClient transfer = open(*ticket.reference);
        return transfer.readUntilClosed(5000);
    }

    // A whole upload of a flattened file with this type code: the request, the stream, and the
    // server's close once it has every byte.
    bool upload(TestClient& client, const std::string& name, const Path& path,
                const std::string& type, const std::string& data) {
        std::string stream = uploadStream(type, name, data);
        Ticket ticket = askUpload(client, name, path, static_cast<uint32_t>(stream.size()));
        EXPECT_TRUE(ticket.accepted()) << name << ": " << ticket.error.value_or("no reply");
        if (!ticket.accepted())
            return false;
        TransferClient transfer = open(*ticket.reference, static_cast<uint32_t>(stream.size()));
        // The server closes before it forgets the upload, whose names stay protected until then.
        return transfer.sendRaw(stream) && transfer.waitClosed(5000) &&
               eventually([](TransferCoordinator& t) { return t.runningUploads().empty(); });
    }

    // Sends the opening and the first `sent` bytes of an upload stream, and waits until the
    // upload runs and its partial file exists. (The server writes whole chunks: the bytes may
    // not all be on disk before more come or the stream ends.)
    TransferClient beginUpload(uint32_t reference, const std::string& stream, size_t sent,
                               const std::string& partial) {
        TransferClient transfer = open(reference, static_cast<uint32_t>(stream.size()));
        EXPECT_TRUE(transfer.sendRaw(stream.substr(0, sent)));
        EXPECT_TRUE(eventually([&](TransferCoordinator& t) {
            return !t.runningUploads().empty() && t.waiting().empty();
        }));
        EXPECT_TRUE(until([&] { return fileExists(partial); })) << partial;
        return transfer;
    }

    // The partial file of an upload of name into the folder at path.
    std::string partialOf(const Path& path, const std::string& name) const {
        std::string partial = files();
        for (const std::string& element : path)
            partial += element + "/";
        return partial + name + ".hpf";
    }

    // Asks for an upload of the whole stream and sends its first `sent` bytes: the upload
    // then runs, with the rest still to come.
    TransferClient startUpload(TestClient& client, const std::string& name, const Path& path,
                               const std::string& stream, size_t sent) {
        Ticket ticket = askUpload(client, name, path, static_cast<uint32_t>(stream.size()));
        EXPECT_TRUE(ticket.accepted()) << name << ": " << ticket.error.value_or("no reply");
        if (!ticket.accepted())
            return {};
        return beginUpload(*ticket.reference, stream, sent, partialOf(path, name));
    }
    // Sends the rest and waits until the upload has ended.
    bool finishUpload(TransferClient& transfer, const std::string& stream, size_t sent) {
        return transfer.sendRaw(stream.substr(sent)) && transfer.waitClosed(5000) && idle();
    }

    // Closes the protocol connection of the user with this login and waits until the server
    // has seen the user go.
    void leave(TestClient& client, const std::string& login) {
        client.close();
        EXPECT_TRUE(until([&] {
            bool gone = true;
            f.onServer([&](HLServer& s) {
                for (const auto& c : s.clients())
                    gone = gone && !(c->user().loggedIn && c->user().account.login == login);
            });
            return gone;
        })) << login
            << " did not leave";
    }

    // Polls the coordinator until pred holds (at most timeoutMs).
    bool eventually(const std::function<bool(TransferCoordinator&)>& pred, int timeoutMs = 3000) {
        return until(
            [&] {
                bool held = false;
                f.onServer([&](HLServer& s) { held = pred(s.transfers()); });
                return held;
            },
            timeoutMs);
    }
    bool idle() {
        return eventually([](TransferCoordinator& t) {
            return t.runningDownloads().empty() && t.downloadQueue().empty() &&
                   t.runningUploads().empty();
        });
    }
    // Waits until a log file holds text.
    bool logged(const std::string& logName, const std::string& text) {
        return until([&] { return f.log(logName).find(text) != std::string::npos; });
    }

    ServerFixture f;
    uint32_t mTask = 0;
    bool mTls = false; // transfer connections over TLS
};

} // namespace transfertest
