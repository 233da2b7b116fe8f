// Feeds the start of an upload to the flattened-file reader in pieces of fuzzer-chosen sizes, as
// a client's bytes arrive, and holds it to the format read from the whole stream at once: the
// same verdict, codes and sizes however the stream is split, and a data fork that starts right
// after its fork header.
//
// Input: partial size (u32), split seed (u32), then the stream. The seed's top bit reads the
// stream in large-file mode (split fork lengths), with the partial size taken as 64 KiB units
// so that partial files past 4 GiB and sums past a file offset's reach come up.
#include "transfers/FlattenedFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using State = FlattenedFileReader::State;
using Fault = FlattenedFileReader::Fault;

uint32_t get16(std::string_view s, uint64_t at) {
    return uint32_t{static_cast<uint8_t>(s[at])} << 8 | static_cast<uint8_t>(s[at + 1]);
}

uint32_t get32(std::string_view s, uint64_t at) {
    return get16(s, at) << 16 | get16(s, at + 2);
}

struct Reading {
    State state = State::NeedMore;
    Fault fault = Fault::None;
    uint64_t consumed = 0; // up to the data fork (DataFork only)
    uint64_t dataForkSize = 0;
};

// A fork length at header, split or not.
uint64_t forkLength(std::string_view s, uint64_t header, bool split) {
    return (split ? uint64_t{get32(s, header + 4)} << 32 : 0) | get32(s, header + 12);
}

// The format read at fixed offsets from the whole stream: where each decision falls, and what
// it says. NeedMore when the stream ends before the reader could know.
Reading readWhole(std::string_view s, uint64_t partialSize, bool split, uint64_t largest) {
    Reading r;
    auto failed = [&r](Fault fault) {
        r.state = State::Malformed;
        r.fault = fault;
        return r;
    };
    if (s.size() < 112)
        return r;
    if (s.substr(0, 4) != "FILP")
        return failed(Fault::NotFlattened);
    if (s.substr(24, 4) != "INFO")
        return failed(Fault::NoInfoFork);
    if (forkLength(s, 24, split) > 74 + 65535 + 65535)
        return failed(Fault::InfoForkTooLarge);
    const uint64_t info = get32(s, 36);
    if (info > 74 + 65535 + 65535)
        return failed(Fault::InfoForkTooLarge);
    const uint64_t nameLength = get16(s, 110);
    if (info < 74 + nameLength)
        return failed(Fault::BadInfoFork);
    if (s.size() < 114 + nameLength)
        return r;
    if (info < 74 + nameLength + get16(s, 112 + nameLength))
        return failed(Fault::BadInfoFork);
    uint64_t header = 40 + info;
    for (bool resourceSeen = false;; resourceSeen = true) {
        if (s.size() < header + 16)
            return r;
        const std::string_view type = s.substr(header, 4);
        const uint64_t size = forkLength(s, header, split);
        if (type == "DATA") {
            if (partialSize > largest || size > largest - partialSize)
                return failed(Fault::FileTooLarge);
            r.state = State::DataFork;
            r.consumed = header + 16;
            r.dataForkSize = size;
            return r;
        }
        if (type != "MACR")
            return failed(Fault::UnknownFork);
        if (resourceSeen)
            return failed(Fault::NoDataFork);
        if (size >= s.size())
            return r; // skipped to beyond the stream's end
        header += 16 + size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool splitForks = (get32(input, 4) & 0x80000000) != 0;
    const uint64_t partialSize = splitForks ? uint64_t{get32(input, 0)} << 16 : get32(input, 0);
    const uint64_t largest = splitForks ? kLargestFile : kLargestLegacyFile;
    uint32_t random = get32(input, 4) | 1;
    const std::string_view stream = input.substr(8);
    const auto* bytes = data + 8;

    FlattenedFileReader split(partialSize, splitForks, largest);
    uint64_t takenTotal = 0;
    size_t at = 0;
    // Every piece size from empty to large; the pieces go on past the verdict, which must
    // take nothing more.
    while (at < stream.size()) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        static constexpr size_t kLargest[] = {0, 8, 200, 4096};
        const size_t largest = kLargest[random % 4];
        const size_t offered =
            std::min(largest == 0 ? 0 : 1 + (random >> 2) % largest, stream.size() - at);
        const State before = split.state();
        const size_t taken = split.feed(bytes + at, offered);
        if (taken > offered || (split.state() == State::NeedMore && taken != offered) ||
            (before != State::NeedMore && (taken != 0 || split.state() != before)))
            __builtin_trap();
        takenTotal += taken;
        if (split.consumed() != takenTotal)
            __builtin_trap();
        at += offered; // past a verdict, the rest of the piece is data
    }

    FlattenedFileReader whole(partialSize, splitForks, largest);
    const size_t wholeTaken = whole.feed(bytes, stream.size());
    const Reading expected = readWhole(stream, partialSize, splitForks, largest);
    const bool agree = whole.state() == split.state() && whole.fault() == split.fault() &&
                       whole.consumed() == split.consumed() && wholeTaken == whole.consumed() &&
                       whole.typeCode() == split.typeCode() &&
                       whole.creatorCode() == split.creatorCode() &&
                       whole.dataForkSize() == split.dataForkSize() &&
                       whole.state() == expected.state && whole.fault() == expected.fault;
    if (!agree)
        __builtin_trap();
    switch (whole.state()) {
    case State::NeedMore:
        if (whole.consumed() != stream.size())
            __builtin_trap();
        break;
    case State::DataFork:
        if (whole.consumed() != expected.consumed ||
            whole.dataForkSize() != expected.dataForkSize ||
            whole.typeCode() != get32(stream, 44) || whole.creatorCode() != get32(stream, 48))
            __builtin_trap();
        break;
    case State::Malformed:
        if (whole.fault() == Fault::None)
            __builtin_trap();
        break;
    }
    return 0;
}
