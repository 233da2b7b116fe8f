// Files of 4 GiB and more through a running server: what a client granted large files sees in
// listings, item information and the transfer replies, a download from past 4 GiB, an upload
// that passes 4 GiB and resumes there; and what everyone else still gets: the clamped sizes and
// the refusal. The big files are sparse: no test moves more than a few kilobytes.
#include "TransferFixture.h"

#include "accounts/AccessBits.h"
#include "protocol/Capabilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace transfertest;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
const std::string kTooLarge = "The file is too large to transfer (4 GB or more).";
const std::string kNotGranted =
    "Sizes of 64 bits need a client that asked for files of 4 GB or more at login.";

std::string u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v));
}

// The resume record as a large-file client writes it: the high half in the first reserved word.
std::string wideResume(uint64_t size) {
    return "RFLT" + u16(1) + std::string(34, '\0') + u16(1) + "DATA" +
           u32(static_cast<uint32_t>(size)) + u32(static_cast<uint32_t>(size >> 32)) + u32(0);
}

// A fork header in the large-file form.
std::string splitFork(const std::string& type, uint64_t size) {
    return type + u32(static_cast<uint32_t>(size >> 32)) + u32(0) +
           u32(static_cast<uint32_t>(size));
}

// The transfer hello with its flags, and the 8-byte length after it when flags ask for one.
std::string hello(uint32_t reference, uint32_t dataSize, uint16_t flags, uint64_t length = 0) {
    std::string bytes = "HTXF" + u32(reference) + u32(dataSize) + u16(0) + u16(flags);
    return (flags & 0x2) ? bytes + u64(length) : bytes;
}

void writeAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string readAt(const std::string& path, uint64_t offset, size_t n) {
    std::string bytes(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), n, static_cast<off_t>(offset));
    if (fd >= 0)
        ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class LargeFileTest : public TransferTest {
protected:
    // Large-file clients, unless a test says otherwise.
    TestClient modernUser(const std::string& login, std::initializer_list<unsigned> bits,
                          std::optional<uint16_t> offered = CapabilityLargeFiles) {
        return TransferTest::modernUser(login, bits, offered);
    }

    // The reply to packet, exactly as it came (other transactions before it are dropped).
    std::optional<ReceivedTransaction> answer(TestClient& client, const HLPacket& packet) {
        if (!client.send(packet))
            return std::nullopt;
        for (auto t = client.waitFor(0); t; t = client.waitFor(0))
            if (t->packet.taskNumber() == packet.taskNumber())
                return t;
        return std::nullopt;
    }

    // A transfer connection that has sent these hello bytes.
    TransferClient openWith(const std::string& helloBytes) {
        TransferClient transfer;
        EXPECT_TRUE(transfer.connect(transferPort()));
        EXPECT_TRUE(transfer.sendRaw(helloBytes));
        return transfer;
    }

    // The fields of a listing reply, each entry's name with its 32-bit size and the 64-bit size
    // that follows it (none when the next field is not one).
    struct Listed {
        uint32_t size32;
        std::optional<std::string> size64;
    };
    std::map<std::string, Listed> listing(TestClient& client, const Path& path) {
        auto reply =
            answer(client, request(TranGetFileList, ++mTask, {pathField(FieldFilePath, path)}));
        std::map<std::string, Listed> items;
        EXPECT_TRUE(reply);
        if (!reply)
            return items;
        const HLPacket& p = reply->packet;
        for (size_t i = 0; i < p.fieldCount(); ++i) {
            HLField entry = p.field(i);
            if (entry.id() != FieldFileListEntry) {
                ADD_FAILURE() << "a field " << entry.id() << " that follows no entry";
                continue;
            }
            std::string bytes(reinterpret_cast<const char*>(entry.data()), entry.length());
            Listed listed{static_cast<uint32_t>(static_cast<uint8_t>(bytes[8])) << 24 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[9])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[10])) << 8 |
                              static_cast<uint8_t>(bytes[11]),
                          std::nullopt};
            if (i + 1 < p.fieldCount() && p.field(i + 1).id() == FieldFileSize64) {
                HLField wide = p.field(++i);
                listed.size64 =
                    std::string(reinterpret_cast<const char*>(wide.data()), wide.length());
            }
            items[bytes.substr(20)] = listed;
        }
        return items;
    }
};

TEST_F(LargeFileTest, ListingsAndItemInformationCarryBothSizes) {
    startServer();
    sparseFile("big.bin", 5 * kGiB);
    file("small.txt", "hello");
    file("sub/a", "1");
    file("sub/b", "2");
    TestClient large = modernUser("large", {DownloadFile});
    TestClient old = user("old", {DownloadFile});
    TestClient notGranted = modernUser("modern", {DownloadFile}, 0x0200);

    auto wide = listing(large, {});
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide["big.bin"].size32, 0xFFFFFFFFu);
    EXPECT_EQ(wide["big.bin"].size64, u64(5 * kGiB));
    EXPECT_EQ(wide["small.txt"].size32, 5u);
    EXPECT_EQ(wide["small.txt"].size64, u64(5));
    EXPECT_EQ(wide["sub"].size32, 2u) << "a folder's item count";
    EXPECT_EQ(wide["sub"].size64, u64(2));
    for (TestClient* other : {&old, &notGranted}) {
        auto narrow = listing(*other, {});
        ASSERT_EQ(narrow.size(), 3u);
        EXPECT_EQ(narrow["big.bin"].size32, 0xFFFFFFFFu) << "listed, clamped";
        for (const auto& [name, listed] : narrow)
            EXPECT_FALSE(listed.size64) << name;
    }

    auto info = [&](TestClient& c) {
        return answer(c, request(TranGetFileInfo, ++mTask, {{FieldFileName, "big.bin"}}));
    };
    auto largeInfo = info(large);
    ASSERT_TRUE(largeInfo);
    auto size = largeInfo->packet.lastField(FieldFileSize);
    auto size64 = largeInfo->packet.lastField(FieldFileSize64);
    ASSERT_TRUE(size && size64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(size->data()), size->length()),
              u32(0xFFFFFFFF));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(size64->data()), size64->length()),
              u64(5 * kGiB));
    auto oldInfo = info(old);
    ASSERT_TRUE(oldInfo);
    EXPECT_EQ(oldInfo->integer(FieldFileSize), 0xFFFFFFFFu);
    EXPECT_FALSE(oldInfo->packet.lastField(FieldFileSize64));
}

TEST_F(LargeFileTest, DownloadsFromPast4GiB) {
    startServer();
    sparseFile("big.bin", 5 * kGiB);
    const uint64_t offset = 4 * kGiB + 100;
    const std::string marker = "bytes past four gigabytes";
    writeAt(at("big.bin"), offset, marker);
    TestClient c = modernUser("large", {DownloadFile});

    // By the resume record's high word, flattened: the reply says every size both ways.
    HLPacket byRecord =
        request(TranDownloadFile, ++mTask,
                {{FieldFileName, "big.bin"}, {FieldResumeData, wideResume(offset)}});
    auto reply = answer(c, byRecord);
    ASSERT_TRUE(reply);
    auto reference = reply->integer(FieldTransferRef);
    ASSERT_TRUE(reference);
    const uint64_t rest = 5 * kGiB - offset;
    EXPECT_EQ(bytesOf(*reply),
              replyBytes(mTask, 0,
                         {{FieldTransferRef, u32(*reference)},
                          {FieldTransferSize, u32(static_cast<uint32_t>(rest + 137))},
                          {FieldTransferSize64, u64(rest + 137)},
                          {FieldFileSize, u32(0xFFFFFFFF)},
                          {FieldFileSize64, u64(5 * kGiB)},
                          {FieldOffset64, u64(offset)}}));
    TransferClient transfer = openWith(hello(*reference, 0, 0x1));
    auto header = transfer.readExactly(137);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->substr(137 - 16), splitFork("DATA", rest));
    EXPECT_EQ(transfer.readExactly(marker.size()), marker);
    transfer.close();
    ASSERT_TRUE(idle());

    // By field 498, raw: the data fork alone from there.
    HLPacket byField = request(
        TranDownloadFile, ++mTask,
        {{FieldFileName, "big.bin"}, {FieldOffset64, u64(offset)}, {FieldTransferOptions, u16(1)}});
    Ticket raw = ask(c, byField);
    ASSERT_TRUE(raw.accepted()) << raw.error.value_or("no reply");
    EXPECT_EQ(raw.size, rest);
    TransferClient rawTransfer = openWith(hello(*raw.reference, 0, 0x1));
    EXPECT_EQ(rawTransfer.readExactly(marker.size()), marker);
    rawTransfer.close();
    ASSERT_TRUE(idle());

    // The whole file: its length needs the large-file header, which a hello without the flag
    // does not ask for, so that connection gets nothing.
    for (uint16_t flags : {0x0, 0x1}) {
        SCOPED_TRACE(flags);
        Ticket whole = askDownload(c, "big.bin");
        ASSERT_TRUE(whole.accepted()) << whole.error.value_or("no reply");
        EXPECT_EQ(whole.size, 0xFFFFFFFFu);
        TransferClient t = openWith(hello(*whole.reference, 0, flags));
        if (flags == 0) {
            EXPECT_EQ(t.readUntilClosed(3000), "");
        } else {
            auto h = t.readExactly(137);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->substr(137 - 16), splitFork("DATA", 5 * kGiB));
            t.close();
        }
        ASSERT_TRUE(idle());
    }

    struct Refusal {
        const char* what;
        uint64_t offset;
        std::string error;
    } refusals[] = {
        {"the client has it all", 5 * kGiB, "You already have the complete file."},
        {"an offset past the end", 5 * kGiB + 1, kTaskError},
        {"an offset no file reaches", UINT64_MAX, kTaskError},
    };
    for (const Refusal& r : refusals) {
        Ticket t = ask(c, request(TranDownloadFile, ++mTask,
                                  {{FieldFileName, "big.bin"}, {FieldOffset64, u64(r.offset)}}));
        EXPECT_EQ(t.errorCode, 1u) << r.what;
        EXPECT_EQ(t.error, r.error) << r.what;
    }
}

TEST_F(LargeFileTest, EveryoneElseKeepsTheRefusal) {
    startServer();
    sparseFile("big.bin", 5 * kGiB);
    file("small.txt", "hello");
    TestClient old = user("old", {DownloadFile});
    TestClient notGranted = modernUser("modern", {DownloadFile}, std::nullopt);
    TestClient large = modernUser("large", {DownloadFile});

    // Byte for byte what an old client has always got.
    HLPacket big = downloadRequest(++mTask, "big.bin", {});
    auto refused = answer(old, big);
    ASSERT_TRUE(refused);
    EXPECT_EQ(bytesOf(*refused), errorReply(mTask, kTooLarge));
    HLPacket small = downloadRequest(++mTask, "small.txt", {});
    auto accepted = answer(old, small);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->packet.fieldCount(), 2u) << "107 and 108 alone";
    old.close();

    EXPECT_EQ(ask(notGranted, downloadRequest(++mTask, "big.bin", {})).error, kTooLarge);
    // 64-bit fields from a session that did not ask for them.
    for (uint16_t id : {FieldOffset64, FieldFileSize64, FieldTransferSize64, FieldFolderCount64}) {
        Ticket t = ask(notGranted, request(TranDownloadFile, ++mTask,
                                           {{FieldFileName, "small.txt"}, {id, u64(0)}}));
        EXPECT_EQ(t.error, kNotGranted) << id;
    }

    // Flags such a session's connection may not set, and one nobody may: each connection
    // closes before a byte of the file moves.
    struct Case {
        const char* what;
        TestClient* client;
        uint16_t flags;
    } cases[] = {
        {"large-file mode, not granted", &notGranted, 0x1},
        {"the 8-byte length, not granted", &notGranted, 0x2},
        {"a full-file upload flag, not granted", &notGranted, 0x8},
        {"a resume digest, never offered", &large, 0x5},
    };
    for (const Case& k : cases) {
        Ticket t = askDownload(*k.client, "small.txt", {}, std::nullopt, true);
        ASSERT_TRUE(t.accepted()) << k.what;
        TransferClient transfer = openWith(hello(*t.reference, 0, k.flags, 5));
        EXPECT_EQ(transfer.readUntilClosed(3000), "") << k.what;
        EXPECT_TRUE(idle()) << k.what;
    }
}

TEST_F(LargeFileTest, UploadsPass4GiBAndResumeThere) {
    startServer();
    folder("Uploads");
    TestClient c = modernUser("large", {UploadFile});
    const std::string partial = partialOf({"Uploads"}, "huge.bin");
    const std::string first = patterned(1000, 1);
    const std::string last = patterned(1000, 2);

    // A 5 GiB data fork announced in the split form and by the 8-byte length; the client sends
    // a little of it and goes.
    const std::string start = uploadStream("BINA", "huge.bin", "");
    const std::string head = start.substr(0, start.size() - 16) + splitFork("DATA", 5 * kGiB);
    const uint64_t total = head.size() + 5 * kGiB;
    Ticket ticket = ask(c, request(TranUploadFile, ++mTask,
                                   {{FieldFileName, "huge.bin"},
                                    pathField(FieldFilePath, {"Uploads"}),
                                    {FieldTransferSize, u32(0xFFFFFFFF)},
                                    {FieldTransferSize64, u64(total)}}));
    ASSERT_TRUE(ticket.accepted()) << ticket.error.value_or("no reply");
    EXPECT_FALSE(ticket.resume);
    {
        TransferClient transfer = openWith(hello(*ticket.reference, 0, 0x3, total));
        ASSERT_TRUE(transfer.sendRaw(head + first));
        ASSERT_TRUE(until([&] { return sizeOf(partial) == first.size(); }));
    }
    ASSERT_TRUE(idle());
    EXPECT_TRUE(logged("varnel.log", "stop_U/L"));
    EXPECT_EQ(readAt(partial, 0, first.size()), first);

    // The partial file has grown past 4 GiB (as if most of it had come). The same login on an
    // old client cannot take it on; the large-file client is offered to resume there, in the
    // resume record's wide form and in field 498.
    ASSERT_EQ(::truncate(partial.c_str(), static_cast<off_t>(5 * kGiB)), 0);
    TestClient old = f.connectListed("large", "old-nick");
    EXPECT_EQ(askUpload(old, "huge.bin", {"Uploads"}, 100).error, text(112));
    HLPacket resume = request(TranUploadFile, ++mTask,
                              {{FieldFileName, "huge.bin"},
                               pathField(FieldFilePath, {"Uploads"}),
                               {FieldTransferSize, u32(0)}});
    auto reply = answer(c, resume);
    ASSERT_TRUE(reply);
    auto reference = reply->integer(FieldTransferRef);
    ASSERT_TRUE(reference);
    EXPECT_EQ(bytesOf(*reply), replyBytes(mTask, 0,
                                          {{FieldTransferRef, u32(*reference)},
                                           {FieldResumeData, wideResume(5 * kGiB)},
                                           {FieldOffset64, u64(5 * kGiB)}}));

    // The rest, on a connection in large-file mode that gives its length in the 32-bit word.
    const std::string rest = uploadStream("BINA", "huge.bin", last);
    TransferClient transfer = openWith(hello(*reference, static_cast<uint32_t>(rest.size()), 0x1));
    ASSERT_TRUE(transfer.sendRaw(rest));
    EXPECT_TRUE(transfer.waitClosed(5000));
    ASSERT_TRUE(idle());
    const std::string done = at("Uploads/huge.bin");
    ASSERT_TRUE(fileExists(done));
    EXPECT_EQ(sizeOf(done), 5 * kGiB + last.size());
    EXPECT_EQ(readAt(done, 0, first.size()), first);
    EXPECT_EQ(readAt(done, 5 * kGiB - 1, 1 + last.size()), std::string(1, '\0') + last);
}

} // namespace
