#include "transfers/FlattenedFile.h"

#include "support/WireBytes.h"

#include <gtest/gtest.h>

namespace {

using wirebytes::u16;
using wirebytes::u32;
using Verdict = DownloadSizing::Verdict;
using State = FlattenedFileReader::State;
using Fault = FlattenedFileReader::Fault;

std::string zeros(size_t n) {
    return std::string(n, '\0');
}

// Year 1904, 0 ms, 0 s.
const std::string kEpoch = "\x07\x70" + zeros(6);

// What a client sends before the data: header, INFO fork (its size as given, or as its
// contents make it), then the fork headers given.
std::string clientStream(const std::string& type, const std::string& name,
                         const std::string& comment, const std::string& forkHeaders,
                         std::optional<uint32_t> infoSize = std::nullopt,
                         const std::string& infoTrailer = "") {
    std::string info = "AMAC" + type + "TVOD" + u32(0) + u32(0x100) + zeros(32) + kEpoch + kEpoch +
                       u16(0) + u16(static_cast<unsigned>(name.size())) + name +
                       u16(static_cast<unsigned>(comment.size())) + comment + infoTrailer;
    return "FILP" + u16(1) + zeros(16) + u16(2) + "INFO" + u32(0) + u32(0) +
           u32(infoSize.value_or(static_cast<uint32_t>(info.size()))) + info + forkHeaders;
}

std::string fork(const std::string& type, uint32_t size) {
    return type + u32(0) + u32(0) + u32(size);
}

// A fork header in the large-file form: the high half where the compression word was.
std::string splitFork(const std::string& type, uint64_t size) {
    return type + u32(static_cast<uint32_t>(size >> 32)) + u32(0) +
           u32(static_cast<uint32_t>(size));
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(FlattenedFileTest, DownloadHeaderOfAbcResumedAt200) {
    const std::string expected = "FILP" + u16(1) + zeros(16) + u16(2) +           // header
                                 "INFO" + u32(0) + u32(0) + u32(77) +             // 74 + 3
                                 "AMAC" + "????" + "????" + u32(0) +              // no extension
                                 std::string("\x00\x00\x01\x00", 4) + zeros(32) + // flags
                                 kEpoch + kEpoch + u16(0) + u16(3) + "abc" + u16(0) + //
                                 "DATA" + u32(0) + u32(0) + u32(800);
    ASSERT_EQ(expected.size(), 133u);
    EXPECT_EQ(flattenedFileHeader("abc", 800), expected);

    DownloadSizing sizing = downloadSizing(1000, 200, false, 3);
    EXPECT_EQ(sizing.verdict, Verdict::Ok);
    EXPECT_EQ(sizing.transferSize, 933u);
    EXPECT_EQ(sizing.dataForkSize, 800u);
}

TEST(FlattenedFileTest, HeaderCodesFollowTheItemName) {
    std::string header = flattenedFileHeader("photo.jpg", 5);
    EXPECT_EQ(header.substr(44, 8), "JPEGTVOD");
    EXPECT_EQ(header.substr(36, 4), u32(83));
    EXPECT_EQ(header.size(), 139u);
    EXPECT_THROW(flattenedFileHeader(std::string(65536, 'x'), 0), std::length_error);
}

TEST(FlattenedFileTest, DownloadSizing) {
    struct Case {
        const char* what;
        uint64_t fileSize;
        uint64_t offset;
        bool raw;
        size_t nameLength;
        Verdict verdict;
        uint64_t transferSize;
        uint64_t dataForkSize;
        bool largeFiles = false;
    } cases[] = {
        {"raw download of the whole file", 1000, 0, true, 3, Verdict::Ok, 1000, 1000},
        {"flattened, from the start", 1000, 0, false, 3, Verdict::Ok, 1133, 1000},
        {"raw, resumed", 1000, 999, true, 3, Verdict::Ok, 1, 1},
        {"empty file", 0, 0, false, 3, Verdict::Ok, 133, 0},
        {"client has it all", 1000, 1000, false, 3, Verdict::AlreadyComplete, 0, 0},
        {"offset past the end", 1000, 1001, false, 3, Verdict::BeyondEnd, 0, 0},
        {"offset into an empty file", 0, 1, true, 3, Verdict::BeyondEnd, 0, 0},
        {"largest describable raw file", 0xFFFFFFFE, 0, true, 3, Verdict::Ok, 0xFFFFFFFE,
         0xFFFFFFFE},
        {"header pushes it past 32 bits", 0xFFFFFFFE, 0, false, 3, Verdict::TooLarge, 0, 0},
        {"resumed far enough to fit", 0xFFFFFFFE, 200, false, 3, Verdict::Ok, 0xFFFFFFFE - 67,
         0xFFFFFFFE - 200},
        {"4 GiB", 0x100000000, 0, true, 3, Verdict::TooLarge, 0, 0},
        {"4 GiB even when resumed", 0x100000000, 0x80000000, true, 3, Verdict::TooLarge, 0, 0},
        // A session granted large files.
        {"large: 5 GiB flattened", 5 * kGiB, 0, false, 3, Verdict::Ok, 5 * kGiB + 133, 5 * kGiB,
         true},
        {"large: resumed past 4 GiB", 5 * kGiB, 4 * kGiB + 7, true, 3, Verdict::Ok, kGiB - 7,
         kGiB - 7, true},
        {"large: all of it", 5 * kGiB, 5 * kGiB, false, 3, Verdict::AlreadyComplete, 0, 0, true},
        {"large: one past the end", 5 * kGiB, 5 * kGiB + 1, false, 3, Verdict::BeyondEnd, 0, 0,
         true},
        {"large: an offset no file reaches", 5 * kGiB, UINT64_MAX, false, 3, Verdict::BeyondEnd, 0,
         0, true},
        {"large: the header may not wrap", UINT64_MAX - 10, 0, false, 3, Verdict::TooLarge, 0, 0,
         true},
    };
    for (const Case& c : cases) {
        DownloadSizing s = downloadSizing(c.fileSize, c.offset, c.raw, c.nameLength, c.largeFiles);
        EXPECT_EQ(s.verdict, c.verdict) << c.what;
        EXPECT_EQ(s.transferSize, c.transferSize) << c.what;
        EXPECT_EQ(s.dataForkSize, c.dataForkSize) << c.what;
    }
}

TEST(FlattenedFileTest, ResumeDataIs58BytesThatTheFieldReaderUnderstands) {
    const std::string expected =
        "RFLT" + u16(1) + zeros(34) + u16(1) + "DATA" + u32(500) + zeros(8);
    ASSERT_EQ(expected.size(), kResumeDataSize);
    EXPECT_EQ(resumeData(500), expected);

    HLObjectList list;
    std::string bytes = resumeData(0x01020304);
    list.addField(FieldResumeData, bytes.size(), bytes.data());
    uint32_t dataSize = 0, resourceSize = 9;
    list.field(0).fieldResumeSizes(dataSize, resourceSize);
    EXPECT_EQ(dataSize, 0x01020304u);
    EXPECT_EQ(resourceSize, 0u);
}

TEST(FlattenedFileTest, LargeFileFormsSplitEveryLength) {
    // A data fork of 5 GiB + 3: high half 1, low half 0x40000003.
    std::string header = flattenedFileHeader("abc", 5 * kGiB + 3, true);
    EXPECT_EQ(header.substr(24, 16), "INFO" + u32(0) + u32(0) + u32(77));
    EXPECT_EQ(header.substr(117), "DATA" + u32(1) + u32(0) + u32(0x40000003));
    EXPECT_EQ(flattenedFileHeader("abc", 800, true), flattenedFileHeader("abc", 800))
        << "below 4 GiB both forms are the same bytes";
    EXPECT_THROW(flattenedFileHeader("abc", 4 * kGiB), std::length_error);

    EXPECT_EQ(resumeData(5 * kGiB + 3, true),
              "RFLT" + u16(1) + zeros(34) + u16(1) + "DATA" + u32(0x40000003) + u32(1) + zeros(4));
    EXPECT_EQ(resumeData(500, true), resumeData(500));
    EXPECT_THROW(resumeData(4 * kGiB), std::length_error);

    // Read back: the large-file reading takes the high word, the older one never does.
    HLObjectList list;
    std::string bytes = resumeData(5 * kGiB + 3, true) + "MACR" + u32(9) + u32(2) + u32(0);
    bytes[41] = 2; // two forks
    list.addField(FieldResumeData, bytes.size(), bytes.data());
    uint64_t data64 = 0, resource64 = 0;
    list.field(0).fieldResumeSizes64(data64, resource64);
    EXPECT_EQ(data64, 5 * kGiB + 3);
    EXPECT_EQ(resource64, (uint64_t{2} << 32) | 9);
    uint32_t data32 = 0, resource32 = 0;
    list.field(0).fieldResumeSizes(data32, resource32);
    EXPECT_EQ(data32, 0x40000003u);
    EXPECT_EQ(resource32, 9u);
}

class ReaderTest : public ::testing::Test {
protected:
    // Feeds stream in pieces of the given size and returns how many bytes the reader took.
    size_t feedInPieces(FlattenedFileReader& reader, const std::string& stream, size_t piece) {
        size_t taken = 0;
        for (size_t at = 0; at < stream.size() && reader.state() == State::NeedMore; at += piece)
            taken += reader.feed(std::string_view(stream).substr(at, piece));
        return taken;
    }
};

TEST_F(ReaderTest, ReadsUpToTheDataForkInPiecesOfAnySize) {
    const std::string start = clientStream("MPG3", "song", "a comment", fork("DATA", 4000));
    const std::string stream = start + "data bytes";
    for (size_t piece : {size_t{1}, size_t{7}, size_t{130}, stream.size()}) {
        FlattenedFileReader reader;
        EXPECT_EQ(feedInPieces(reader, stream, piece), start.size()) << piece;
        ASSERT_EQ(reader.state(), State::DataFork) << piece;
        EXPECT_EQ(reader.typeCode(), fourCC("MPG3"));
        EXPECT_EQ(reader.creatorCode(), fourCC("TVOD"));
        EXPECT_EQ(reader.dataForkSize(), 4000u);
        // 130 + name + comment, the data fork header included.
        EXPECT_EQ(reader.consumed(), 130u + 4 + 9);
        EXPECT_EQ(reader.feed("more"), 0u);
    }
}

TEST_F(ReaderTest, SkipsInfoTrailerAndAResourceForkBeforeTheData) {
    const std::string start = clientStream(
        "TEXT", "", "", fork("MACR", 5) + "rsrc!" + fork("DATA", 3), std::nullopt, "extra");
    FlattenedFileReader reader;
    EXPECT_EQ(feedInPieces(reader, start + "abc", 3), start.size());
    ASSERT_EQ(reader.state(), State::DataFork);
    EXPECT_EQ(reader.dataForkSize(), 3u);
    EXPECT_EQ(reader.consumed(), start.size());
}

TEST_F(ReaderTest, RefusesMalformedStreams) {
    const std::string good = clientStream("TEXT", "name", "", fork("DATA", 10));
    std::string notFilp = good;
    notFilp[0] = 'X';
    std::string notInfo = good;
    notInfo[24] = 'X';
    struct Case {
        const char* what;
        std::string stream;
        Fault fault;
        uint32_t partialSize;
    } cases[] = {
        {"not FILP", notFilp, Fault::NotFlattened, 0},
        {"first fork not INFO", notInfo, Fault::NoInfoFork, 0},
        {"INFO too small for its name", clientStream("TEXT", "name", "", "", 74 + 3),
         Fault::BadInfoFork, 0},
        {"INFO too small for its comment", clientStream("TEXT", "n", "comment", "", 74 + 1 + 6),
         Fault::BadInfoFork, 0},
        {"INFO larger than any name and comment",
         clientStream("TEXT", "n", "", "", 74 + 65535 + 65535 + 1), Fault::InfoForkTooLarge, 0},
        {"unknown fork", clientStream("TEXT", "n", "", fork("JUNK", 1)), Fault::UnknownFork, 0},
        {"two resource forks", clientStream("TEXT", "n", "", fork("MACR", 0) + fork("MACR", 0)),
         Fault::NoDataFork, 0},
        {"upload would pass 4 GiB - 1",
         clientStream("TEXT", "n", "", fork("DATA", 0xFFFFFFFF - 1000)), Fault::FileTooLarge, 1000},
    };
    for (const Case& c : cases) {
        FlattenedFileReader reader(c.partialSize);
        reader.feed(c.stream + "trailing");
        EXPECT_EQ(reader.state(), State::Malformed) << c.what;
        EXPECT_EQ(reader.fault(), c.fault) << c.what;
    }

    FlattenedFileReader fits(999);
    fits.feed(clientStream("TEXT", "n", "", fork("DATA", 0xFFFFFFFE - 999)));
    EXPECT_EQ(fits.state(), State::DataFork);
}

TEST_F(ReaderTest, LargeFileStreamsSplitTheirForkLengths) {
    // Large-file mode reads the high halves; the older mode never looks at them, so a stream
    // that sets them there cannot pass for a large one.
    const std::string stream = clientStream("TEXT", "n", "", splitFork("DATA", 5 * kGiB));
    FlattenedFileReader large(0, true, kLargestFile);
    large.feed(stream);
    ASSERT_EQ(large.state(), State::DataFork);
    EXPECT_EQ(large.dataForkSize(), 5 * kGiB);
    FlattenedFileReader legacy;
    legacy.feed(stream);
    ASSERT_EQ(legacy.state(), State::DataFork);
    EXPECT_EQ(legacy.dataForkSize(), kGiB);

    struct Case {
        const char* what;
        std::string forks;
        uint64_t partialSize;
        uint64_t largestFile;
        State state;
    } cases[] = {
        {"5 GiB more after 5 GiB", splitFork("DATA", 5 * kGiB), 5 * kGiB, kLargestFile,
         State::DataFork},
        {"a fork that would wrap the file offset", splitFork("DATA", UINT64_MAX - 10), 100,
         kLargestFile, State::Malformed},
        {"exactly up to the largest file", splitFork("DATA", kLargestFile - 100), 100, kLargestFile,
         State::DataFork},
        {"one past it", splitFork("DATA", kLargestFile - 99), 100, kLargestFile, State::Malformed},
        {"a partial file already past the limit", splitFork("DATA", 0), 5 * kGiB,
         kLargestLegacyFile, State::Malformed},
        {"a 4 GiB resource fork is skipped", splitFork("MACR", 4 * kGiB), 0, kLargestFile,
         State::NeedMore},
    };
    for (const Case& c : cases) {
        FlattenedFileReader reader(c.partialSize, true, c.largestFile);
        reader.feed(clientStream("TEXT", "n", "", c.forks));
        EXPECT_EQ(reader.state(), c.state) << c.what;
        if (c.state == State::Malformed)
            EXPECT_EQ(reader.fault(), Fault::FileTooLarge) << c.what;
    }
    // An INFO fork whose high half is set is as oversized as any.
    std::string info = clientStream("TEXT", "n", "", fork("DATA", 1));
    info[31] = 1;
    FlattenedFileReader reader(0, true, kLargestFile);
    reader.feed(info);
    EXPECT_EQ(reader.fault(), Fault::InfoForkTooLarge);
}

TEST_F(ReaderTest, WaitsForTheRestOfAnIncompleteStream) {
    const std::string stream = clientStream("TEXT", "name", "", fork("DATA", 10));
    FlattenedFileReader reader;
    EXPECT_EQ(reader.feed(stream.substr(0, stream.size() - 1)), stream.size() - 1);
    EXPECT_EQ(reader.state(), State::NeedMore);
    EXPECT_EQ(reader.feed(stream.substr(stream.size() - 1)), 1u);
    EXPECT_EQ(reader.state(), State::DataFork);
}

TEST(FlattenedFileTest, FinalUploadPath) {
    struct Case {
        const char* partial;
        FourCC type;
        const char* final;
    } cases[] = {
        {"files/upload/song.hpf", fourCC("MPG3"), "files/upload/song.mp3"},
        {"files/upload/photo.jpg.hpf", fourCC("MPG3"), "files/upload/photo.jpg"},
        {"files/upload/notes.hpf", fourCC("????"), "files/upload/notes"},
        {"files/up.load/notes.hpf", fourCC("JPEG"), "files/up.load/notes.jpg"},
        {"files/upload/ends.with.dot..hpf", fourCC("JPEG"), "files/upload/ends.with.dot..jpg"},
        {"files/upload/plain", fourCC("JPEG"), "files/upload/plain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(finalUploadPath(c.partial, c.type), c.final) << c.partial;
}

} // namespace
