// The bytes of a file on a transfer connection: the flattened file object a download sends and
// an upload receives, the resume record of an upload reply, and the sizes announced for a
// download. All numbers are big-endian.
//
//   flattened file = header INFO-fork-header INFO-fork DATA-fork-header data...
//   header         = "FILP" version:u16(1) reserved:16 forkCount:u16(2)
//   fork header    = type:4 compression:u32(0) reserved:u32(0) size:u32
//                  | type:4 sizeHigh:u32 reserved:u32(0) sizeLow:u32     (split, large files)
//   INFO fork      = "AMAC" type:4 creator:4 flags:u32(0) platformFlags:u32(0x100)
//                    reserved:32 created:8 modified:8 nameScript:u16(0)
//                    nameLength:u16 name commentLength:u16 comment
//   resume record  = "RFLT" version:u16(1) reserved:34 forkCount:u16(1)
//                    "DATA" size:u32 reserved:8
//                  | ... "DATA" sizeLow:u32 sizeHigh:u32 reserved:4     (wide, large files)
//
// A connection in large-file mode (a session granted large files whose transfer hello says so)
// writes every fork length split: the compression word, 0 in every older stream, holds the high
// half. The resume record of such a session holds the high half in the entry's first reserved
// word instead, where its size word stays the low half.
//
// A download's header carries no comment, both dates are the start of 1904 (the file's own
// dates are not sent) and the codes follow the item name. No resource fork is ever sent.
// The codec does no I/O; the transfer worker moves the bytes.
#pragma once

#include "files/FileCodes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Header bytes of a download besides the item name: 24 + 16 + 74 + 16.
constexpr uint32_t kFlattenedHeaderBase = 130;
// INFO fork bytes besides the name and the comment.
constexpr uint32_t kInfoForkBase = 74;
// Bytes of the resume record the server writes.
constexpr size_t kResumeDataSize = 58;
// Bytes of a fork header.
constexpr size_t kForkHeaderSize = 16;
// The largest file an upload may make: below 4 GiB without large files, else what a file
// offset can reach.
constexpr uint64_t kLargestLegacyFile = 0xFFFFFFFE;
constexpr uint64_t kLargestFile = INT64_MAX;

// Appends a fork header of type for size bytes; split writes the large-file form. A size past
// 32 bits without split is a caller's fault and throws std::length_error.
void appendForkHeader(std::string& out, FourCC type, uint64_t size, bool split);
// The length a fork header of kForkHeaderSize bytes gives (split: the large-file form; else the
// compression word is not looked at).
uint64_t forkLength(const uint8_t* header, bool split);

// The header of a download of kind 0: everything before the data fork's bytes, 130 + n bytes
// for an item name of n bytes (at most 65535; a longer name is a caller's fault and throws
// std::length_error). dataForkSize is what follows: the file's size less the resume offset;
// split writes the fork lengths in the large-file form (needed for 4 GiB and more).
std::string flattenedFileHeader(std::string_view itemName, uint64_t dataForkSize,
                                bool split = false);

// The resume record of an upload reply: one DATA fork of partialSize bytes, the size the
// client need not send again; wide writes it for a session granted large files (which may
// pass 4 GiB; without wide the size must fit 32 bits).
std::string resumeData(uint64_t partialSize, bool wide = false);

// The checks and sizes of a download request for a file of fileSize bytes.
struct DownloadSizing {
    enum class Verdict {
        Ok,
        AlreadyComplete, // the client holds the whole (non-empty) file
        BeyondEnd,       // the resume offset lies past the end
        TooLarge,        // without large files, 4 GiB or more: no 32-bit field can describe it
    };
    Verdict verdict = Verdict::Ok;
    uint64_t dataForkSize = 0; // bytes of the file that go out: size - offset
    uint64_t transferSize = 0; // what the reply announces: every byte of the connection
};

// Sizes a download of fileSize bytes resumed at offset, sent raw (the data fork alone) or
// flattened with a header for an item name of nameLength bytes, for a session granted large
// files or not. Only an Ok verdict has sizes. An empty file with offset 0 is Ok; any offset
// beyond the end is BeyondEnd.
DownloadSizing downloadSizing(uint64_t fileSize, uint64_t offset, bool raw, size_t nameLength,
                              bool largeFiles = false);

// Reads the start of a flattened file an uploading client sends, up to the first byte of its
// data fork, from bytes handed over in pieces of any size. The name and comment of the INFO
// fork are skipped (the request named the item); the type code is kept for the final name.
// A resource fork sent before the data fork is skipped. The reader never buffers more than
// one fork header, so an oversized INFO fork or resource fork costs no memory.
class FlattenedFileReader {
public:
    enum class State {
        NeedMore, // feed more bytes
        DataFork, // the data fork's header has been read; its bytes come next
        Malformed,
    };
    enum class Fault {
        None,
        NotFlattened,     // the stream does not begin with "FILP"
        NoInfoFork,       // the first fork is not "INFO"
        BadInfoFork,      // its size cannot hold its fixed fields, name and comment
        InfoForkTooLarge, // bigger than any name and comment make it
        UnknownFork,      // a fork that is neither "DATA" nor "MACR"
        NoDataFork,       // a second fork before "DATA"
        FileTooLarge,     // the partial file would pass largestFile
    };

    // partialSize: bytes already in the partial file; the data fork adds to them, up to
    // largestFile. split: the fork lengths come in the large-file form.
    explicit FlattenedFileReader(uint64_t partialSize = 0, bool split = false,
                                 uint64_t largestFile = kLargestLegacyFile)
        : mPartialSize(partialSize), mLargestFile(largestFile), mSplit(split) {}

    // Takes bytes from the front of data, never past the first data fork byte, and returns
    // how many it took (fewer than length only once the state is no longer NeedMore).
    size_t feed(const uint8_t* data, size_t length);
    size_t feed(std::string_view bytes) {
        return feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    State state() const { return mState; }
    Fault fault() const { return mFault; }
    // Type and creator codes of the INFO fork (0 until it has been read).
    FourCC typeCode() const { return mType; }
    FourCC creatorCode() const { return mCreator; }
    // Size of the data fork (valid in the DataFork state).
    uint64_t dataForkSize() const { return mDataForkSize; }
    // Stream bytes taken so far (the data fork header included).
    uint64_t consumed() const { return mConsumed; }

private:
    enum class Step { Fixed, SkipName, CommentLength, SkipInfo, ForkHeader, SkipResource };

    void begin(Step step, uint64_t bytes);
    bool stepDone() const;
    void stepComplete();
    void fail(Fault fault);

    uint64_t mPartialSize;
    uint64_t mLargestFile;
    bool mSplit;
    State mState = State::NeedMore;
    Fault mFault = Fault::None;
    Step mStep = Step::Fixed;
    uint8_t mPiece[112];  // the largest piece read whole: header to the INFO name length
    size_t mWanted = 112; // bytes of the piece being read
    size_t mHave = 0;     // of them received
    uint64_t mSkip = 0;   // bytes left in a skipping step
    uint64_t mConsumed = 0;
    uint32_t mInfoSize = 0;
    uint16_t mNameLength = 0;
    bool mResourceSkipped = false;
    FourCC mType = 0;
    FourCC mCreator = 0;
    uint64_t mDataForkSize = 0;
};

// The name a completed upload takes: the partial file's path without ".hpf", and when that
// name has no extension and the uploaded type has one, "." and that extension appended
// (MPG3 "song" becomes "song.mp3"; "photo.jpg" stays whatever its type). A path that does not
// end with ".hpf" is returned unchanged.
std::string finalUploadPath(std::string_view partialPath, FourCC typeCode);
