// The bytes of a file on a transfer connection: the flattened file object a download sends and
// an upload receives, the resume record of an upload reply, and the sizes announced for a
// download. All numbers are big-endian.
//
//   flattened file = header INFO-fork-header INFO-fork DATA-fork-header data...
//   header         = "FILP" version:u16(1) reserved:16 forkCount:u16(2)
//   fork header    = type:4 compression:u32(0) reserved:u32(0) size:u32
//   INFO fork      = "AMAC" type:4 creator:4 flags:u32(0) platformFlags:u32(0x100)
//                    reserved:32 created:8 modified:8 nameScript:u16(0)
//                    nameLength:u16 name commentLength:u16 comment
//   resume record  = "RFLT" version:u16(1) reserved:34 forkCount:u16(1)
//                    "DATA" size:u32 reserved:8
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

// The header of a download of kind 0: everything before the data fork's bytes, 130 + n bytes
// for an item name of n bytes (at most 65535; a longer name is a caller's fault and throws
// std::length_error). dataForkSize is what follows: the file's size less the resume offset.
std::string flattenedFileHeader(std::string_view itemName, uint32_t dataForkSize);

// The resume record of an upload reply: one DATA fork of partialSize bytes, the size the
// client need not send again.
std::string resumeData(uint32_t partialSize);

// The checks and sizes of a download request for a file of fileSize bytes.
struct DownloadSizing {
    enum class Verdict {
        Ok,
        AlreadyComplete, // the client holds the whole (non-empty) file
        BeyondEnd,       // the resume offset lies past the end
        TooLarge,        // 4 GiB or more: no 32-bit field can describe it
    };
    Verdict verdict = Verdict::Ok;
    uint32_t dataForkSize = 0; // bytes of the file that go out: size - offset
    uint32_t transferSize = 0; // what the reply announces: every byte of the connection
};

// Sizes a download of fileSize bytes resumed at offset, sent raw (the data fork alone) or
// flattened with a header for an item name of nameLength bytes. Only an Ok verdict has
// sizes. An empty file with offset 0 is Ok; any offset beyond the end is BeyondEnd.
DownloadSizing downloadSizing(uint64_t fileSize, uint32_t offset, bool raw, size_t nameLength);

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
        FileTooLarge,     // the partial file would pass 4 GiB - 1
    };

    // partialSize: bytes already in the partial file; the data fork adds to them.
    explicit FlattenedFileReader(uint32_t partialSize = 0) : mPartialSize(partialSize) {}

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
    uint32_t dataForkSize() const { return mDataForkSize; }
    // Stream bytes taken so far (the data fork header included).
    uint64_t consumed() const { return mConsumed; }

private:
    enum class Step { Fixed, SkipName, CommentLength, SkipInfo, ForkHeader, SkipResource };

    void begin(Step step, uint64_t bytes);
    bool stepDone() const;
    void stepComplete();
    void fail(Fault fault);

    uint32_t mPartialSize;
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
    uint32_t mDataForkSize = 0;
};

// The name a completed upload takes: the partial file's path without ".hpf", and when that
// name has no extension and the uploaded type has one, "." and that extension appended
// (MPG3 "song" becomes "song.mp3"; "photo.jpg" stays whatever its type). A path that does not
// end with ".hpf" is returned unchanged.
std::string finalUploadPath(std::string_view partialPath, FourCC typeCode);
