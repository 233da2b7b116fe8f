/*
 * Encodes the header of a download and the resume record of an upload reply, works out download
 * sizes, and decodes the start of an uploaded file. The writers and the reader share one fork
 * header layout, so a change to one side must be matched on the other. FlattenedFileReader is a
 * state machine: feed gathers or skips bytes until stepDone holds, then stepComplete checks the
 * piece and starts the next step, until the data fork or a fault ends it.
 */
#include "transfers/FlattenedFile.h"

#include "files/FileTree.h"
#include "protocol/SizeFields.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void put32(std::string& out, uint32_t value) {
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

void putCode(std::string& out, FourCC code) {
    put32(out, code);
}

uint32_t get16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}

uint32_t get32(const uint8_t* p) {
    return get16(p) << 16 | get16(p + 2);
}

// Year 1904, 0 ms, 0 s in the item date layout: the dates a download's header carries.
void epochDate(std::string& out) {
    put16(out, 1904);
    put16(out, 0);
    put32(out, 0);
}

// The 74 fixed bytes plus the longest name and comment that 16-bit lengths allow: 131144.
constexpr uint32_t kLargestInfoFork = kInfoForkBase + 65535 + 65535;
// 24 + 16 + 74 - 2 = 112 bytes, the size of mPiece; the 2 left out are the comment length, which
// follows the name.
constexpr size_t kFixedPiece = 24 + 16 + kInfoForkBase - 2; // up to the name length

} // namespace

void appendForkHeader(std::string& out, FourCC type, uint64_t size, bool split) {
    if (!split && size > UINT32_MAX)
        throw std::length_error("fork too large for a 32-bit fork header");
    putCode(out, type);
    put32(out, static_cast<uint32_t>(size >> 32)); // compression: 0 unless split
    put32(out, 0);                                 // reserved
    put32(out, static_cast<uint32_t>(size));
}

uint64_t forkLength(const uint8_t* header, bool split) {
    // The high half is at byte 4 and the low half at byte 12: words of 1 and 5 give 4294967301
    // when split, otherwise just 5.
    return (split ? uint64_t{get32(header + 4)} << 32 : 0) | get32(header + 12);
}

std::string flattenedFileHeader(std::string_view itemName, uint64_t dataForkSize, bool split) {
    if (itemName.size() > 65535)
        throw std::length_error("item name too long for a flattened file");
    const auto n = static_cast<uint32_t>(itemName.size());
    const FourCC type = typeCodeForName(itemName);
    std::string out;
    out.reserve(kFlattenedHeaderBase + n);
    putCode(out, fourCC("FILP"));
    put16(out, 1);
    out.append(16, '\0');
    put16(out, 2); // INFO and DATA
    // The 74 already counts the name length and comment length fields, so an 8-byte name gives an
    // INFO size of 82 and a header of 138 bytes.
    appendForkHeader(out, fourCC("INFO"), kInfoForkBase + n, split);
    putCode(out, fourCC("AMAC"));
    putCode(out, type);
    putCode(out, creatorCodeForType(type));
    put32(out, 0);      // flags
    put32(out, 0x0100); // platform flags
    out.append(32, '\0');
    epochDate(out); // created
    epochDate(out); // modified
    put16(out, 0);  // name script
    put16(out, n);
    out.append(itemName);
    put16(out, 0); // no comment
    appendForkHeader(out, fourCC("DATA"), dataForkSize, split);
    return out;
}

std::string resumeData(uint64_t partialSize, bool wide) {
    if (!wide && partialSize > UINT32_MAX)
        throw std::length_error("partial file too large for a 32-bit resume record");
    std::string out;
    out.reserve(kResumeDataSize);
    putCode(out, fourCC("RFLT"));
    put16(out, 1);
    out.append(34, '\0');
    put16(out, 1);
    putCode(out, fourCC("DATA"));
    // Low half first, the reverse of a fork header: 4294967301 is written as 5, then 1.
    put32(out, static_cast<uint32_t>(partialSize));
    put32(out, static_cast<uint32_t>(partialSize >> 32)); // 0 unless wide
    out.append(4, '\0');
    return out;
}

DownloadSizing downloadSizing(uint64_t fileSize, uint64_t offset, bool raw, size_t nameLength,
                              bool largeFiles) {
    using Verdict = DownloadSizing::Verdict;
    // Without large files every size must fit a 32-bit field; with them, a file offset.
    const uint64_t tooLarge = largeFiles ? uint64_t{INT64_MAX} : kClampedSize;
    DownloadSizing sizing;
    // The order matters: once the first three cases are ruled out, offset cannot exceed fileSize
    // and the subtraction cannot wrap. An empty file at offset 0 passes through as a transfer
    // without file data.
    if (fileSize >= tooLarge) {
        sizing.verdict = Verdict::TooLarge;
    } else if (offset > fileSize) {
        sizing.verdict = Verdict::BeyondEnd;
    } else if (fileSize != 0 && offset == fileSize) {
        sizing.verdict = Verdict::AlreadyComplete;
    } else {
        const uint64_t data = fileSize - offset;
        // For 1000 bytes resumed at 400 with a 5-byte name, data is 600 and total is 735, or 600
        // when raw.
        const uint64_t total = raw ? data : data + nameLength + kFlattenedHeaderBase;
        // A name long enough to push the header past 32 bits is as undescribable as the file.
        if (total >= tooLarge || nameLength > 65535) {
            sizing.verdict = Verdict::TooLarge;
        } else {
            sizing.dataForkSize = data;
            sizing.transferSize = total;
        }
    }
    return sizing;
}

// ---- FlattenedFileReader ----

size_t FlattenedFileReader::feed(const uint8_t* data, size_t length) {
    size_t taken = 0;
    for (;;) {
        // Runs before the input check, so that a step of zero bytes, such as an empty name, ends
        // without input, and a data fork header that ends exactly with the input reaches DataFork
        // in this same call.
        while (mState == State::NeedMore && stepDone())
            stepComplete();
        if (mState != State::NeedMore || taken == length)
            return taken;
        size_t n;
        if (mStep == Step::SkipName || mStep == Step::SkipInfo || mStep == Step::SkipResource) {
            n = static_cast<size_t>(std::min<uint64_t>(mSkip, length - taken));
            mSkip -= n;
        } else {
            n = std::min(mWanted - mHave, length - taken);
            std::memcpy(mPiece + mHave, data + taken, n);
            mHave += n;
        }
        taken += n;
        mConsumed += n;
    }
}

// Skipped bytes are just counted down, while the other steps collect into mPiece; feed does not
// check that buffer's bounds, so a collecting step may ask for at most 112 bytes.
void FlattenedFileReader::begin(Step step, uint64_t bytes) {
    mStep = step;
    if (step == Step::SkipName || step == Step::SkipInfo || step == Step::SkipResource) {
        mSkip = bytes;
    } else {
        mWanted = static_cast<size_t>(bytes);
        mHave = 0;
    }
}

bool FlattenedFileReader::stepDone() const {
    switch (mStep) {
    case Step::SkipName:
    case Step::SkipInfo:
    case Step::SkipResource:
        return mSkip == 0;
    default:
        return mHave == mWanted;
    }
}

void FlattenedFileReader::fail(Fault fault) {
    mState = State::Malformed;
    mFault = fault;
}

void FlattenedFileReader::stepComplete() {
    switch (mStep) {
    case Step::Fixed:
        if (get32(mPiece) != fourCC("FILP"))
            return fail(Fault::NotFlattened);
        if (get32(mPiece + 24) != fourCC("INFO"))
            return fail(Fault::NoInfoFork);
        if (forkLength(mPiece + 24, mSplit) > kLargestInfoFork)
            return fail(Fault::InfoForkTooLarge);
        // The check above has ruled out a nonzero high half in the split form, so the low word
        // alone is the whole size.
        mInfoSize = get32(mPiece + 36);
        mType = get32(mPiece + 44);
        mCreator = get32(mPiece + 48);
        mNameLength = static_cast<uint16_t>(get16(mPiece + kFixedPiece - 2));
        if (mInfoSize < kInfoForkBase + mNameLength)
            return fail(Fault::BadInfoFork);
        return begin(Step::SkipName, mNameLength);
    case Step::SkipName:
        return begin(Step::CommentLength, 2);
    case Step::CommentLength: {
        const uint32_t commentLength = get16(mPiece);
        // With a 5-byte name and a 3-byte comment the fork needs 82 bytes; a size of 90 passes,
        // and the skip then covers 90 - 74 - 5 = 11 bytes.
        if (mInfoSize < kInfoForkBase + mNameLength + commentLength)
            return fail(Fault::BadInfoFork);
        // The comment and whatever else the INFO fork holds past it.
        return begin(Step::SkipInfo, mInfoSize - kInfoForkBase - mNameLength);
    }
    case Step::SkipInfo:
    case Step::SkipResource:
        return begin(Step::ForkHeader, 16);
    case Step::ForkHeader: {
        const FourCC type = get32(mPiece);
        const uint64_t size = forkLength(mPiece, mSplit);
        if (type == fourCC("DATA")) {
            // Compared without a sum that could wrap.
            if (mPartialSize > mLargestFile || size > mLargestFile - mPartialSize)
                return fail(Fault::FileTooLarge);
            mDataForkSize = size;
            mState = State::DataFork;
            return;
        }
        if (type != fourCC("MACR"))
            return fail(Fault::UnknownFork);
        if (mResourceSkipped)
            return fail(Fault::NoDataFork);
        // Remembered so that a second "MACR" header fails above instead of being skipped in turn.
        mResourceSkipped = true;
        return begin(Step::SkipResource, size);
    }
    }
}

std::string finalUploadPath(std::string_view partialPath, FourCC typeCode) {
    if (!partialPath.ends_with(kPartialSuffix))
        return std::string(partialPath);
    std::string path(partialPath.substr(0, partialPath.size() - kPartialSuffix.size()));
    // Narrowed to the last path component, so a dot in a folder name does not count:
    // "a.b/song.hpf" of type MPG3 becomes "a.b/song.mp3". It is a view into path and must not be
    // used once path grows.
    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (!extensionOf(name)) {
        if (auto extension = extensionForType(typeCode)) {
            path += '.';
            path += *extension;
        }
    }
    return path;
}
