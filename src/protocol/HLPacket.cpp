/*
 * Turns Hotline transactions and their fields into wire bytes and back, big-endian throughout. A
 * list keeps its fields back to back in mBytes, each as a 2-byte id, a 2-byte length and the data,
 * while mOffsets holds where each one starts. Appends go through appendField, which writes that
 * 4-byte prefix and returns where the data goes; decodeFields checks foreign bytes once and
 * records the offsets. Views are then made from an offset with no further bounds check, so the two
 * vectors must stay in step. Packet encoding puts a 20-byte header before the count and one copy
 * of mBytes.
 */
#include "protocol/HLPacket.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

// The most field bytes one list may hold: a transaction's total size must fit 32 bits.
constexpr size_t kMaxListBytes = UINT32_MAX - HLPacket::kHeaderSize - 2;
// The count word in front of a field list is 16 bits wide, so a longer list could not state its
// size.
constexpr size_t kMaxFieldCount = 0xFFFF;
constexpr size_t kFirstBytes = 256; // first storage of a list being built
constexpr size_t kFirstFields = 8;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void complement(uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(~bytes[i]);
    }
}

} // namespace

std::string scrambled(std::string_view text) {
    std::string out(text);
    complement(reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
}

// ---- HLField ----

uint32_t HLField::fieldInt() const {
    switch (mLength) {
    case 0:
    case 3:
        return 0;
    case 1:
        return mData[0];
    case 2:
        return get16(mData);
    default:
        return get32(mData);
    }
}

std::string HLField::fieldText(size_t max) const {
    const size_t n = (max > 0 && max < mLength) ? max : mLength;
    return std::string(reinterpret_cast<const char*>(mData), n);
}

void HLField::unscramble() {
    if (!mWritable) {
        throw std::logic_error("field is read-only");
    }
    // The bytes live in a non-const list's heap storage; only the view is const.
    complement(const_cast<uint8_t*>(mData), mLength);
}

bool isValidPathElement(std::string_view name) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it. substr clamps to the end of the name, so names shorter than six
    // characters compare without throwing.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.substr(0, 6) != ".Trash";
}

std::vector<std::string> HLField::fieldPath() const {
    return checkedFieldPath().value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> HLField::checkedFieldPath() const {
    // The count takes 2 bytes and an element 3 before its name, so a path with one non-empty name
    // needs at least 6 bytes.
    if ((mId != FieldFilePath && mId != FieldFileNewPath) || mLength <= 5) {
        return std::vector<std::string>{};
    }
    const size_t count = get16(mData);
    std::vector<std::string> path;
    // The count comes from the field itself and may be far too high. An element takes at least 3
    // bytes, so a 30-byte field announcing 65535 elements reserves only 10.
    path.reserve(std::min<size_t>(count, mLength / 3));
    // p points at the second reserved byte of an element: together with the length byte it
    // forms a 16-bit name length, so a non-zero reserved byte makes the name run past the end.
    size_t p = 3;
    // Running out of bytes exactly between elements ends the path without rejecting it. For 00 01
    // 00 00 03 a b c, the name length read at 3 is 3, the name starts at 5 and ends at 8, the
    // field's end. With a count of 2 the same bytes still give just "abc", since p is then 9.
    for (size_t i = 0; i < count && p < mLength; ++i) {
        if (p + 2 > mLength) {
            return std::nullopt;
        }
        const size_t nameLength = get16(mData + p);
        const size_t start = p + 2;
        if (start + nameLength > mLength) {
            return std::nullopt;
        }
        std::string_view name(reinterpret_cast<const char*>(mData + start), nameLength);
        if (!isValidPathElement(name)) {
            return std::nullopt;
        }
        path.emplace_back(name);
        // The extra 1 steps over the next element's first reserved byte, so p again points at its
        // second.
        p = start + nameLength + 1;
    }
    return path;
}

namespace {

// The DATA and MACR sizes of an "RFLT" record; wide also reads each entry's high word.
void resumeSizes(const uint8_t* data, size_t length, bool wide, uint64_t& dataSize,
                 uint64_t& resourceSize) {
    dataSize = 0;
    resourceSize = 0;
    // The fork count is read at bytes 40 and 41, so this length check must come before it.
    if (length < 43 || std::memcmp(data, "RFLT", 4) != 0) {
        return;
    }
    const size_t forkCount = get16(data + 40);
    bool haveData = false;
    bool haveResource = false;
    // The scan stops once both forks are found, and a truncated entry ends it with the sizes read
    // so far. Entries start at 42 and take 16 bytes each, so two of them need a field of 74 bytes.
    for (size_t i = 0; i < forkCount && !(haveData && haveResource); ++i) {
        const size_t at = 42 + 16 * i;
        if (at + 16 > length) {
            break;
        }
        const uint8_t* entry = data + at;
        // The high word is widened before the shift, which would otherwise lose it. A high word of
        // 1 and a low word of 5 give 4294967301 when wide, and 5 when not.
        const uint64_t size = (wide ? uint64_t{get32(entry + 8)} << 32 : 0) | get32(entry + 4);
        if (std::memcmp(entry, "DATA", 4) == 0) {
            dataSize = size;
            haveData = true;
        } else if (std::memcmp(entry, "MACR", 4) == 0) {
            resourceSize = size;
            haveResource = true;
        }
    }
}

} // namespace

void HLField::fieldResumeSizes(uint32_t& dataSize, uint32_t& resourceSize) const {
    uint64_t data = 0;
    uint64_t resource = 0;
    resumeSizes(mData, mLength, false, data, resource);
    // Without wide, each size comes from a single 32-bit word, so the narrowing drops nothing.
    dataSize = static_cast<uint32_t>(data);
    resourceSize = static_cast<uint32_t>(resource);
}

void HLField::fieldResumeSizes64(uint64_t& dataSize, uint64_t& resourceSize) const {
    resumeSizes(mData, mLength, true, dataSize, resourceSize);
}

bool HLField::decodeNested(HLObjectList& list) const {
    return list.decodeFields(mData, mLength);
}

// ---- HLObjectList ----

uint8_t* HLObjectList::appendField(uint16_t id, size_t length) {
    // Both limits are checked before anything is changed, so a refused field leaves the list as it
    // was.
    if (mOffsets.size() >= kMaxFieldCount) {
        throw std::length_error("too many fields");
    }
    const size_t at = mBytes.size();
    if (at + 4 + length > kMaxListBytes) {
        throw std::length_error("transaction too large");
    }
    if (at + 4 + length > mBytes.capacity()) {
        // A transaction is built field by field and then dropped: start with room for a few
        // small fields rather than reallocating for each of them.
        mBytes.reserve(std::max({2 * mBytes.capacity(), at + 4 + length, kFirstBytes}));
        if (mOffsets.capacity() < kFirstFields) {
            mOffsets.reserve(kFirstFields);
        }
    }
    mBytes.resize(at + 4 + length);
    // If storing the offset fails for lack of memory, the bytes just added are cut off again, so
    // that mBytes never ends in a field that mOffsets doesn't know.
    try {
        mOffsets.push_back(static_cast<uint32_t>(at));
    } catch (...) {
        mBytes.resize(at);
        throw;
    }
    put16(&mBytes[at], id);
    put16(&mBytes[at + 2], static_cast<uint32_t>(length));
    // The pointer holds only until the next append, which may move the storage.
    return mBytes.data() + at + 4;
}

HLField HLObjectList::addField(uint16_t id, size_t length, const void* bytes) {
    const size_t n = std::min(length, kMaxFieldLength);
    const auto* source = static_cast<const uint8_t*>(bytes);
    // A copy of a field of this very list: its bytes move when the storage grows.
    const bool own = n > 0 && !mBytes.empty() && !std::less<>()(source, mBytes.data()) &&
                     std::less<>()(source, mBytes.data() + mBytes.size());
    // The offset stays right when appendField moves the storage, whereas the source pointer would
    // be left dangling.
    const size_t ownOffset = own ? static_cast<size_t>(source - mBytes.data()) : 0;
    uint8_t* dest = appendField(id, n);
    // Skipping empty fields keeps a null source away from memcpy.
    if (n > 0) {
        std::memcpy(dest, own ? mBytes.data() + ownOffset : source, n);
    }
    return viewAt(mOffsets.size() - 1, true);
}

void HLObjectList::addIntField(uint16_t id, uint32_t value, unsigned width) {
    uint8_t bytes[4];
    // The bytes are prepared before appendField runs, so a bad width throws with the list
    // unchanged. A value of 0x12345 at width 2 is stored as 23 45.
    switch (width) {
    case 1:
        bytes[0] = static_cast<uint8_t>(value);
        break;
    case 2:
        put16(bytes, value);
        break;
    case 4:
        put32(bytes, value);
        break;
    default:
        throw std::invalid_argument("integer field width must be 1, 2 or 4");
    }
    std::memcpy(appendField(id, width), bytes, width);
}

void HLObjectList::addTextField(uint16_t id, std::string_view text, bool scramble) {
    const HLField field = addField(id, text.size(), text.data());
    if (scramble) {
        // Works on the stored copy, past the 4 bytes of id and length, so the caller's text stays
        // as it was. The length comes from the view because addField may have cut the text.
        complement(mBytes.data() + mOffsets.back() + 4, field.length());
    }
}

void HLObjectList::addFieldCopy(const HLField& field) {
    addField(field.id(), field.length(), field.data());
}

void HLObjectList::addNestedRecord(uint16_t id, const HLObjectList& list) {
    // Appending changes the very count and bytes that are to be nested, so a list nested in itself
    // is copied first. The copy has another address, so the call recurses just once.
    if (&list == this) {
        const HLObjectList copy(list);
        addNestedRecord(id, copy);
        return;
    }
    // The size includes the count word, so it is at least 2 and the count always fits. With 70000
    // bytes of fields the record is cut to 65535, of which 65533 are field bytes.
    const size_t length = std::min<size_t>(list.fieldsSize(), kMaxFieldLength);
    uint8_t* dest = appendField(id, length);
    put16(dest, static_cast<uint32_t>(list.mOffsets.size()));
    if (length > 2) {
        std::memcpy(dest + 2, list.mBytes.data(), length - 2);
    }
}

void HLObjectList::reserveFields(size_t fieldCount, size_t dataBytes) {
    mOffsets.reserve(mOffsets.size() + fieldCount);
    // The 4 bytes per field cover its id and length: 3 fields holding 10 bytes in all need 22.
    mBytes.reserve(mBytes.size() + 4 * fieldCount + dataBytes);
}

HLField HLObjectList::viewAt(size_t index, bool writable) const {
    const uint8_t* p = mBytes.data() + mOffsets[index];
    return HLField(get16(p), get16(p + 2), p + 4, writable);
}

std::optional<HLField> HLObjectList::lastView(uint16_t id, bool writable) const {
    // The test compares before it decrements, so index 0 is still visited and the unsigned index
    // never wraps inside the loop.
    for (size_t i = mOffsets.size(); i-- > 0;) {
        if (get16(mBytes.data() + mOffsets[i]) == id) {
            return viewAt(i, writable);
        }
    }
    return std::nullopt;
}

void HLObjectList::clearFields() {
    // clear() would keep the capacity; swapping with a temporary frees it.
    std::vector<uint8_t>().swap(mBytes);
    std::vector<uint32_t>().swap(mOffsets);
}

size_t HLObjectList::storageCapacity() const {
    return mBytes.capacity() + mOffsets.capacity() * sizeof(uint32_t);
}

bool HLObjectList::decodeFields(const uint8_t* bytes, uint32_t length) {
    // Built aside and swapped in at the end, so that bytes may point into this list.
    std::vector<uint32_t> offsets;
    bool complete = true;
    size_t end = 2; // one past the last accepted field
    if (length >= 2) {
        const size_t count = get16(bytes);
        // The announced count is bounded by what the bytes can hold, at 4 or more per field, so a
        // false count can't cause a large allocation.
        offsets.reserve(std::min<size_t>(count, (length - 2) / 4));
        size_t p = 2;
        while (p < length && offsets.size() < count) {
            // The first test makes sure the length word at p + 2 lies inside the data before the
            // second one reads it.
            if (length - p < 4 || p + 4 + get16(bytes + p + 2) > length) {
                complete = false;
                break;
            }
            // Offsets leave out the 2-byte count, which mBytes doesn't hold. For 00 01 00 65 00 02
            // h i, the field at p = 2 gets offset 0, p moves to 8 and 6 bytes are kept.
            offsets.push_back(static_cast<uint32_t>(p - 2));
            p += 4 + get16(bytes + p + 2);
        }
        end = p;
    }
    // Nothing was accepted, but the reserve may have allocated; releasing it keeps an empty list
    // free of heap memory.
    if (offsets.empty()) {
        std::vector<uint32_t>().swap(offsets);
    }
    std::vector<uint8_t> fieldBytes;
    if (end > 2) {
        fieldBytes.assign(bytes + 2, bytes + end);
    }
    // Both allocations are done by now, so running out of memory earlier leaves the old fields
    // intact.
    mBytes.swap(fieldBytes);
    mOffsets.swap(offsets);
    return complete;
}

void HLObjectList::encodeFields(uint8_t* buffer, uint32_t capacity) const {
    if (capacity < fieldsSize()) {
        throw std::logic_error("buffer too small");
    }
    put16(buffer, static_cast<uint32_t>(mOffsets.size()));
    // An empty vector may give a null data pointer, which memcpy must not be passed.
    if (!mBytes.empty()) {
        std::memcpy(buffer + 2, mBytes.data(), mBytes.size());
    }
}

// ---- HLPacket ----

HLPacket HLPacket::makeReply(const HLPacket& request, uint32_t errorCode) {
    return HLPacket(kReplyTypeWord, request.taskNumber(), errorCode);
}

HLHeaderSizes HLPacket::decodeHeader(const uint8_t* bytes) {
    // The caller must supply 20 readable bytes, as no length is passed to check.
    mTypeWord = get32(bytes);
    mTaskNumber = get32(bytes + 4);
    mErrorCode = get32(bytes + 8);
    return HLHeaderSizes{get32(bytes + 12), get32(bytes + 16)};
}

void HLPacket::encode(uint8_t* buffer, uint32_t& capacity, uint32_t taskNumber) const {
    const uint32_t listSize = fieldsSize();
    const uint32_t size = kHeaderSize + listSize;
    if (capacity < size) {
        throw std::logic_error("buffer too small");
    }
    put32(buffer, mTypeWord);
    put32(buffer + kTaskNumberOffset, taskNumber != 0 ? taskNumber : mTaskNumber);
    put32(buffer + 8, mErrorCode);
    // Both size words get the same value; HLSocket::frameOne closes a connection whose header has
    // two different ones.
    put32(buffer + 12, listSize);
    put32(buffer + 16, listSize);
    encodeFields(buffer + kHeaderSize, listSize);
    capacity = size;
}

void HLPacket::reset() {
    mTypeWord = 0;
    mTaskNumber = 0;
    mErrorCode = 0;
    clearFields();
}
