// One Hotline transaction (HLPacket) and its field list (HLObjectList), with the field encodings.
// docs/PROTOCOL.md gives the bytes.
#pragma once

#include "protocol/HLProtocol.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HLObjectList;

// Longest field the wire can describe: the length word is 16-bit.
constexpr size_t kMaxFieldLength = 65535;

// Returns text with every byte complemented (255 - b); applying it twice gives text back.
// Logins and passwords travel this way.
std::string scrambled(std::string_view text);

// Whether name may be a path element or item name: not "", "." or "..", without "/", "\\" or
// NUL, and not beginning with ".Trash" (the desktop trash of a shared folder). No other name
// ever reaches the file system: "." would name the folder itself, a NUL would cut the name.
bool isValidPathElement(std::string_view name);

// A view of one field inside an HLObjectList: id, length and a pointer to the bytes in the
// list's storage. A view is invalidated when fields are added to its list, when the list is
// cleared, decoded into, reset or destroyed; copy what has to outlive that.
class HLField {
public:
    uint16_t id() const { return mId; }
    uint16_t length() const { return mLength; }
    const uint8_t* data() const { return mData; }

    // The field as an integer: 4 or more bytes read their first four big-endian, 2 bytes a
    // 16-bit value, 1 byte the byte; 0 and 3 bytes read as 0.
    uint32_t fieldInt() const;

    // The field's bytes, cut to the first max bytes when 0 < max < length.
    std::string fieldText(size_t max = 0) const;

    // Complements every byte in place, in the list's storage (the same call scrambles).
    // Throws std::logic_error on a view taken from a const list.
    void unscramble();

    // Folder names of a FieldFilePath or FieldFileNewPath field, relative to the shared folder.
    // Any other id and a field of 5 bytes or fewer give the empty list (the shared folder
    // itself); so does a rejected path: one with an element that fails isValidPathElement or
    // whose name would run past the field's end.
    std::vector<std::string> fieldPath() const;
    // The same, but a rejected path gives no list at all, for those who must not fall back to
    // the shared folder.
    std::optional<std::vector<std::string>> checkedFieldPath() const;

    // Sizes of the data and resource forks in resume data ("RFLT" record). Both are 0 when the
    // field is shorter than 43 bytes, lacks the magic, or names no such fork.
    void fieldResumeSizes(uint32_t& dataSize, uint32_t& resourceSize) const;
    // The same as a session granted large files writes them: an entry's 32-bit size word is the
    // low half and its first reserved word (0 in every older record) the high half.
    void fieldResumeSizes64(uint64_t& dataSize, uint64_t& resourceSize) const;

    // Decodes the field's bytes as a field list into list (as decodeFields does) and returns
    // whether they decoded completely. list may be the list that holds this field; the view is
    // invalid afterwards in that case.
    bool decodeNested(HLObjectList& list) const;

private:
    friend class HLObjectList;
    HLField(uint16_t id, uint16_t length, const uint8_t* data, bool writable)
        : mData(data), mId(id), mLength(length), mWritable(writable) {}

    const uint8_t* mData;
    uint16_t mId;
    uint16_t mLength; // bytes at mData
    bool mWritable;   // taken from a non-const list
};

// An ordered list of fields, in wire order; used alone for nested records. The fields are kept
// as their wire bytes (id, length, bytes) back to back in one buffer, so encoding the list is
// one copy after the count.
class HLObjectList {
public:
    class Iterator;

    HLObjectList() = default;
    HLObjectList(const HLObjectList&) = default;
    HLObjectList& operator=(const HLObjectList&) = default;
    HLObjectList(HLObjectList&&) noexcept = default;
    HLObjectList& operator=(HLObjectList&&) noexcept = default;
    virtual ~HLObjectList() = default;

    // Bytes the list takes on the wire: 2 for the count plus 4 + length per field.
    virtual uint32_t encodedSize() const { return fieldsSize(); }

    // Appends a field holding a copy of length bytes (bytes may be null when length is 0).
    // Bytes past kMaxFieldLength are dropped, so the length word always matches what follows.
    // Throws std::length_error beyond 65535 fields. Returns a view of the new field.
    HLField addField(uint16_t id, size_t length, const void* bytes);

    // Appends value as width (1, 2 or 4) big-endian bytes, its low bytes; another width throws
    // std::invalid_argument.
    void addIntField(uint16_t id, uint32_t value, unsigned width);

    // Appends the text's bytes, complemented when scramble is set.
    void addTextField(uint16_t id, std::string_view text, bool scramble = false);

    // Appends a field of any list (this one included) with its id and bytes unchanged.
    void addFieldCopy(const HLField& field);

    // Appends list's encoding (count and fields, never a header) as one field. A record longer
    // than kMaxFieldLength is cut like any field.
    void addNestedRecord(uint16_t id, const HLObjectList& list);

    // Makes room for fieldCount more fields holding dataBytes bytes in all, so that building a
    // large reply does not grow the storage step by step.
    void reserveFields(size_t fieldCount, size_t dataBytes);

    size_t fieldCount() const { return mOffsets.size(); }
    // The field at index (< fieldCount()). Views of a const list cannot be unscrambled.
    HLField field(size_t index) { return viewAt(index, true); }
    HLField field(size_t index) const { return viewAt(index, false); }

    Iterator begin();
    Iterator end();
    Iterator begin() const;
    Iterator end() const;

    // The last field with this id (handlers take the last occurrence of a repeated id).
    std::optional<HLField> lastField(uint16_t id) { return lastView(id, true); }
    std::optional<HLField> lastField(uint16_t id) const { return lastView(id, false); }

    // Removes every field and releases the storage: an empty list holds no heap memory.
    void clearFields();

    // Heap bytes the list holds; 0 after clearFields.
    size_t storageCapacity() const;

    // Replaces the fields with those of a data part of length bytes (count, then fields). Fewer
    // fields than announced is success; bytes after the last announced field are ignored. A
    // field running past the end stops the decoding with false, keeping the fields before it.
    bool decodeFields(const uint8_t* bytes, uint32_t length);

    // Writes the count and the fields. Throws std::logic_error "buffer too small" when
    // capacity is below the list's own size (2 + fields, not encodedSize of a derived class).
    void encodeFields(uint8_t* buffer, uint32_t capacity) const;

protected:
    // Size of the list alone, whatever encodedSize a derived class reports.
    uint32_t fieldsSize() const { return static_cast<uint32_t>(2 + mBytes.size()); }

private:
    // Appends a field header for length (<= kMaxFieldLength) bytes; returns where they go.
    uint8_t* appendField(uint16_t id, size_t length);
    HLField viewAt(size_t index, bool writable) const;
    std::optional<HLField> lastView(uint16_t id, bool writable) const;

    std::vector<uint8_t> mBytes;    // every field's wire bytes, in order; the count is not kept
    std::vector<uint32_t> mOffsets; // byte offset of each field in mBytes
};

// Walks the fields of a list in order, giving an HLField view for each.
class HLObjectList::Iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = HLField;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = HLField;

    HLField operator*() const { return mList->viewAt(mIndex, mWritable); }
    Iterator& operator++() {
        ++mIndex;
        return *this;
    }
    Iterator operator++(int) {
        Iterator old = *this;
        ++mIndex;
        return old;
    }
    bool operator==(const Iterator& other) const {
        return mList == other.mList && mIndex == other.mIndex;
    }

private:
    friend class HLObjectList;
    Iterator(const HLObjectList* list, size_t index, bool writable)
        : mList(list), mIndex(index), mWritable(writable) {}

    const HLObjectList* mList;
    size_t mIndex;
    bool mWritable;
};

inline HLObjectList::Iterator HLObjectList::begin() {
    return {this, 0, true};
}
inline HLObjectList::Iterator HLObjectList::end() {
    return {this, fieldCount(), true};
}
inline HLObjectList::Iterator HLObjectList::begin() const {
    return {this, 0, false};
}
inline HLObjectList::Iterator HLObjectList::end() const {
    return {this, fieldCount(), false};
}

// The two sizes of a transaction header; they must be equal in a transaction the server accepts.
struct HLHeaderSizes {
    uint32_t totalSize;
    uint32_t dataSize;
};

// A transaction: the 20-byte header (type word, task number, error code, two sizes) and its
// field list. Built on the handler's stack and encoded at once, or reused per connection for
// inbound transactions.
class HLPacket : public HLObjectList {
public:
    static constexpr uint32_t kHeaderSize = 20;
    // Where the task number sits in an encoded transaction, for patching a copy per connection.
    static constexpr uint32_t kTaskNumberOffset = 4;

    HLPacket() = default;
    explicit HLPacket(uint32_t typeWord, uint32_t taskNumber = 0, uint32_t errorCode = 0)
        : mTypeWord(typeWord), mTaskNumber(taskNumber), mErrorCode(errorCode) {}

    // A reply to request: the reply type word, the request's task number, errorCode (0 or 1).
    static HLPacket makeReply(const HLPacket& request, uint32_t errorCode);

    // The whole transaction's size: header plus field list.
    uint32_t encodedSize() const override { return kHeaderSize + fieldsSize(); }

    // Reads the 20 header bytes at bytes (left unchanged), keeps type word, task number and
    // error code, and returns total size and data size for the framing to check.
    HLHeaderSizes decodeHeader(const uint8_t* bytes);

    // Writes header and field list. A taskNumber other than 0 is written in place of the
    // packet's own. On return capacity holds the encoded size; throws std::logic_error
    // "buffer too small" when capacity is below encodedSize().
    void encode(uint8_t* buffer, uint32_t& capacity, uint32_t taskNumber = 0) const;

    // Header words back to 0 and no fields (storage released).
    void reset();

    uint32_t typeWord() const { return mTypeWord; }
    uint32_t taskNumber() const { return mTaskNumber; }
    uint32_t errorCode() const { return mErrorCode; }
    void setTypeWord(uint32_t typeWord) { mTypeWord = typeWord; }
    void setTaskNumber(uint32_t taskNumber) { mTaskNumber = taskNumber; }
    void setErrorCode(uint32_t errorCode) { mErrorCode = errorCode; }

private:
    uint32_t mTypeWord = 0;   // flags << 24 | reply << 16 | transaction id
    uint32_t mTaskNumber = 0; // a reply repeats its request's
    uint32_t mErrorCode = 0;  // 0 success, 1 failure
};
