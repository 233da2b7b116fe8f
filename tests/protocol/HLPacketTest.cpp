/*
 * Checks the wire format of transactions and their field lists: a 20-byte header, a 16-bit field
 * count, then for each field a 16-bit id, a 16-bit length and its bytes, with numbers big-endian.
 * Small helpers turn lists, packets and fields into plain byte vectors, so that results compare
 * with hand-written bytes. Encoding tests build a list and compare its bytes; decoding tests feed
 * in whole, cut or contradictory bytes and check both the result and what is left in the list. The
 * fixture's list owns the storage that lone field views look into.
 */
#include "protocol/HLPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::vector<std::pair<uint16_t, Bytes>>;

Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Gives the field part alone: count word and fields. The buffer is sized from encodedSize(), so a
// size that is too small shows up as a throw from encodeFields. An HLPacket argument picks the
// overload below, which adds the header.
Bytes encoded(const HLObjectList& list) {
    Bytes out(list.encodedSize());
    list.encodeFields(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

Bytes encoded(const HLPacket& packet, uint32_t taskNumber = 0) {
    Bytes out(packet.encodedSize());
    // In and out: encode takes the room available and puts back the number of bytes written.
    // Equality with the buffer size afterwards shows that encodedSize() was exact.
    uint32_t capacity = static_cast<uint32_t>(out.size());
    packet.encode(out.data(), capacity, taskNumber);
    EXPECT_EQ(capacity, out.size());
    return out;
}

// Copies the bytes out, so the result stays usable after the list behind the view changes.
Bytes bytesOf(const HLField& field) {
    return Bytes(field.data(), field.data() + field.length());
}

// Reduces a list to id and byte pairs in iteration order, so that two lists can be compared with
// == whatever storage they use.
Fields fieldsOf(const HLObjectList& list) {
    Fields out;
    for (HLField field : list) {
        out.emplace_back(field.id(), bytesOf(field));
    }
    return out;
}

// File path field bytes: count, then per element two reserved zero bytes, length, name.
Bytes pathBytes(uint16_t count, std::initializer_list<std::string_view> names) {
    Bytes out{static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    for (std::string_view name : names) {
        // The length is a single byte, so names passed here must stay within 255 bytes.
        out.insert(out.end(), {0, 0, static_cast<uint8_t>(name.size())});
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

// Resume data: magic, version 1, reserved bytes to offset 40, fork count, 16-byte entries.
Bytes resumeBytes(std::string_view magic, std::vector<std::pair<std::string, uint32_t>> forks,
                  int forkCount = -1) {
    // 42 bytes are the 40 before the fork count plus the two-byte count itself.
    Bytes out(42, 0);
    std::memcpy(out.data(), magic.data(), 4);
    // The version is a big-endian word at offset 4, so its low byte is at 5.
    out[5] = 1;
    // A negative forkCount means the true number of entries; any other value is written as given,
    // which lets a case announce more or fewer forks than follow.
    const size_t count = forkCount < 0 ? forks.size() : static_cast<size_t>(forkCount);
    out[40] = static_cast<uint8_t>(count >> 8);
    out[41] = static_cast<uint8_t>(count);
    for (const auto& [type, size] : forks) {
        // An entry holds the type at 0 and the big-endian size at 4; the remaining eight bytes
        // stay zero.
        Bytes entry(16, 0);
        std::memcpy(entry.data(), type.data(), 4);
        entry[4] = static_cast<uint8_t>(size >> 24);
        entry[5] = static_cast<uint8_t>(size >> 16);
        entry[6] = static_cast<uint8_t>(size >> 8);
        entry[7] = static_cast<uint8_t>(size);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

class HLPacketTest : public ::testing::Test {
protected:
    // A view of a lone field with these bytes; valid until the next call.
    HLField fieldWith(uint16_t id, const Bytes& bytes) {
        // Clearing first keeps the new field alone in the list, and is also what ends the life of
        // the view handed out before.
        mList.clearFields();
        return mList.addField(id, bytes.size(), bytes.data());
    }

    // Empty at the start of each test, since the framework builds a new fixture object for each
    // one.
    HLObjectList mList;
};

TEST_F(HLPacketTest, FieldsAreWrittenByteExact) {
    struct Case {
        const char* name;
        std::function<void(HLObjectList&)> add;
        Bytes expected; // the field alone: id, length, bytes
    };
    // Integers narrower than 32 bits lose their high bytes: 0x1FF at width 1 is written as FF.
    // Scrambling complements bytes, so "a" (61) becomes 9E. The nested record is 8 bytes long: a
    // count word, an id, a length and a two-byte value.
    const std::vector<Case> cases = {
        {"int width 4",
         [](auto& l) { l.addIntField(FieldChatId, 0x12345678, 4); },
         {0x00, 0x72, 0x00, 0x04, 0x12, 0x34, 0x56, 0x78}},
        {"int width 2",
         [](auto& l) { l.addIntField(FieldUserId, 0x1234, 2); },
         {0x00, 0x67, 0x00, 0x02, 0x12, 0x34}},
        {"int width 2 keeps low bytes",
         [](auto& l) { l.addIntField(FieldUserId, 0xABCD1234, 2); },
         {0x00, 0x67, 0x00, 0x02, 0x12, 0x34}},
        {"int width 1",
         [](auto& l) { l.addIntField(FieldChatOptions, 0x1FF, 1); },
         {0x00, 0x6D, 0x00, 0x01, 0xFF}},
        {"text",
         [](auto& l) { l.addTextField(FieldData, "Hi\r\x82\xA0"); },
         {0x00, 0x65, 0x00, 0x05, 'H', 'i', 0x0D, 0x82, 0xA0}},
        {"empty text",
         [](auto& l) { l.addTextField(FieldChatSubject, ""); },
         {0x00, 0x73, 0x00, 0x00}},
        {"scrambled text",
         [](auto& l) { l.addTextField(FieldUserLogin, "abc", true); },
         {0x00, 0x69, 0x00, 0x03, 0x9E, 0x9D, 0x9C}},
        {"raw bytes",
         [](auto& l) { l.addField(FieldFileTypeCode, 4, "fldr"); },
         {0x00, 0xCD, 0x00, 0x04, 'f', 'l', 'd', 'r'}},
        {"nested record",
         [](auto& l) {
             HLPacket inner(TranLogin, 5, 1); // the header never enters a record
             inner.addIntField(FieldUserId, 7, 2);
             l.addNestedRecord(FieldData, inner);
         },
         {0x00, 0x65, 0x00, 0x08, 0x00, 0x01, 0x00, 0x67, 0x00, 0x02, 0x00, 0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HLObjectList list;
        c.add(list);
        // 00 01 is the count word of a list with one field, which the rows leave out.
        EXPECT_EQ(encoded(list), join({{0x00, 0x01}, c.expected}));
        EXPECT_EQ(list.encodedSize(), 2 + c.expected.size());
    }
    // Only widths 1, 2 and 4 appear as accepted above; 3 is refused, and the list must not be left
    // with a half-added field.
    EXPECT_THROW(mList.addIntField(FieldUserId, 1, 3), std::invalid_argument);
    EXPECT_EQ(mList.fieldCount(), 0u);
}

TEST_F(HLPacketTest, IntegersAreReadByLength) {
    // The length of the field decides how it is read: one or two bytes as they are, three as 0,
    // four or more by the first four. So 00 00 01 00 00 gives 256, where the last four bytes would
    // give 65536.
    const std::vector<std::pair<Bytes, uint32_t>> cases = {
        {{}, 0},
        {{0xFF}, 255},
        {{0x01, 0x02}, 0x0102},
        {{0x01, 0x02, 0x03}, 0},
        {{0x00, 0x00, 0x01, 0x00}, 256},
        {{0x00, 0x00, 0x01, 0x00, 0x00}, 256},
        {{0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02}, 0xFFFFFFFE},
    };
    for (const auto& [bytes, value] : cases) {
        EXPECT_EQ(fieldWith(FieldUserId, bytes).fieldInt(), value) << bytes.size() << " bytes";
    }
}

TEST_F(HLPacketTest, TextIsCutToTheReadersMaximum) {
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // A maximum of 0 means no limit, and one beyond the text's length changes nothing.
    const std::vector<std::pair<size_t, std::string>> cases = {
        {0, forty}, {31, forty.substr(0, 31)}, {40, forty}, {41, forty}, {1, "0"}};
    for (const auto& [max, expected] : cases) {
        EXPECT_EQ(fieldWith(FieldUserName, textBytes(forty)).fieldText(max), expected) << max;
    }
}

TEST_F(HLPacketTest, ScramblingComplementsEveryByte) {
    EXPECT_EQ(scrambled("abc"), "\x9E\x9D\x9C");
    // The explicit length of 4 keeps the embedded NUL, which would otherwise end the string after
    // "p".
    const std::string withNul("p\0\xFFw", 4);
    EXPECT_EQ(scrambled(scrambled(withNul)), withNul);

    mList.addTextField(FieldUserPassword, "abc", true);
    HLField field = mList.field(0);
    // Works in place on the list's storage, so the field fetched anew on the next line already
    // reads as plain text.
    field.unscramble();
    EXPECT_EQ(mList.lastField(FieldUserPassword)->fieldText(), "abc");

    const HLObjectList& readOnly = mList;
    // A field taken from a const list is a read-only view. Its unscramble() must throw before
    // touching a byte; otherwise "abc" would be scrambled again.
    EXPECT_THROW(readOnly.field(0).unscramble(), std::logic_error);
    EXPECT_EQ(readOnly.field(0).fieldText(), "abc");
}

TEST_F(HLPacketTest, FilePathsAreDecodedOrRejectedWhole) {
    using Path = std::vector<std::string>;
    struct Case {
        const char* name;
        uint16_t id;
        Bytes bytes;
        Path expected;
        bool rejected = false; // rather than naming the shared folder
    };
    // An empty path has two meanings that fieldPath() cannot tell apart: no path given, or a path
    // refused. Too few bytes, a zero count or another field id count as the first; a bad name or a
    // broken element refuses the whole path, including the good names before it. One stray byte at
    // the end is tolerated, but two bytes start an element that cannot be completed.
    const std::vector<Case> cases = {
        {"two folders", FieldFilePath, pathBytes(2, {"A", "B"}), {"A", "B"}},
        {"new path field", FieldFileNewPath, pathBytes(1, {"Uploads"}), {"Uploads"}},
        {"names kept as bytes", FieldFilePath, pathBytes(1, {"\x82\xA0..."}), {"\x82\xA0..."}},
        {"fewer elements than counted", FieldFilePath, pathBytes(3, {"A", "B"}), {"A", "B"}},
        {"bytes after the counted elements", FieldFilePath, pathBytes(1, {"A", "B"}), {"A"}},
        {"other field id", FieldFileName, pathBytes(2, {"A", "B"}), {}},
        {"five bytes", FieldFilePath, {0x00, 0x01, 0x00, 0x00, 0x01}, {}},
        {"count zero", FieldFilePath, pathBytes(0, {"A", "B"}), {}},
        {"parent element", FieldFilePath, pathBytes(2, {"A", ".."}), {}, true},
        {"parent element first", FieldFilePath, pathBytes(2, {"..", "A"}), {}, true},
        {"slash in a name", FieldFilePath, pathBytes(2, {"A", "x/y"}), {}, true},
        {"backslash in a name", FieldFilePath, pathBytes(2, {"A", "x\\y"}), {}, true},
        {"the folder itself", FieldFilePath, pathBytes(2, {"A", "."}), {}, true},
        {"empty name", FieldFilePath, pathBytes(2, {"", "A"}), {}, true},
        {"NUL in a name", FieldFilePath, pathBytes(1, {std::string("A\0B", 3)}), {}, true},
        {"desktop trash", FieldFilePath, pathBytes(2, {"A", ".Trash-0"}), {}, true},
        {"dot names otherwise kept", FieldFilePath, pathBytes(2, {".x", "a..b"}), {".x", "a..b"}},
        {"name runs past the end",
         FieldFilePath,
         {0x00, 0x02, 0x00, 0x00, 0x01, 'A', 0x00, 0x00, 0x05, 'B', 'C'},
         {},
         true},
        {"stray byte after the last name",
         FieldFilePath,
         join({pathBytes(2, {"AB"}), {0x00}}),
         {"AB"}},
        {"length word cut", FieldFilePath, join({pathBytes(2, {"AB"}), {0x00, 0x00}}), {}, true},
        {"non-zero reserved byte", FieldFilePath, {0x00, 0x01, 0x00, 0x01, 0x01, 'A'}, {}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fieldWith(c.id, c.bytes).fieldPath(), c.expected) << c.name;
        // The field is built again because checkedFieldPath() is tested on its own view; a refused
        // path gives no value, while an absent one gives an empty vector.
        auto checked = fieldWith(c.id, c.bytes).checkedFieldPath();
        EXPECT_EQ(checked.has_value(), !c.rejected) << c.name;
        if (checked) {
            EXPECT_EQ(*checked, c.expected) << c.name;
        }
    }
}

TEST_F(HLPacketTest, ResumeDataGivesTheForkSizes) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t dataSize;
        uint32_t resourceSize;
    };
    // Dropping one byte leaves the second entry with 15 of its 16 bytes, so its size must not be
    // used although the four size bytes are present.
    Bytes cutEntry = resumeBytes("RFLT", {{"DATA", 1}, {"MACR", 2}});
    cutEntry.pop_back();
    // The header with no entries is exactly 42 bytes, one short of the minimum. A count below the
    // real number hides the later entries, and a count above it stops at the end of the bytes.
    const std::vector<Case> cases = {
        {"data fork", resumeBytes("RFLT", {{"DATA", 1000}}), 1000, 0},
        {"both forks", resumeBytes("RFLT", {{"MACR", 7}, {"DATA", 0x01020304}}), 0x01020304, 7},
        {"unknown fork type skipped", resumeBytes("RFLT", {{"INFO", 9}, {"DATA", 5}}), 5, 0},
        {"wrong magic", resumeBytes("RFLX", {{"DATA", 1000}}), 0, 0},
        {"shorter than 43 bytes", resumeBytes("RFLT", {}, 1), 0, 0},
        {"fork count below entries", resumeBytes("RFLT", {{"DATA", 1}, {"MACR", 2}}, 1), 1, 0},
        {"entries past the end ignored", resumeBytes("RFLT", {{"DATA", 1}}, 5), 1, 0},
        {"entry cut by the end", cutEntry, 1, 0},
    };
    for (const Case& c : cases) {
        // Neither case expects 99, so a leftover 99 would show an output that was not written,
        // even when the data is refused.
        uint32_t dataSize = 99;
        uint32_t resourceSize = 99;
        fieldWith(FieldResumeData, c.bytes).fieldResumeSizes(dataSize, resourceSize);
        EXPECT_EQ(dataSize, c.dataSize) << c.name;
        EXPECT_EQ(resourceSize, c.resourceSize) << c.name;
    }
}

TEST_F(HLPacketTest, NestedRecordsRoundTrip) {
    HLObjectList account;
    account.addTextField(FieldUserName, "Guest");
    account.addTextField(FieldUserLogin, "guest", true);
    account.addField(FieldUserAccess, 8, "\x60\x70\x0C\x20\x00\x00\x00\x00");

    HLPacket reply(kReplyTypeWord);
    reply.addNestedRecord(FieldData, account);
    // The copy must be taken before the new field goes in. The account record is 32 bytes, so this
    // field holds 38: a count of 1, a four-byte field header and that record.
    reply.addNestedRecord(FieldData, reply); // a list nested in itself sees its earlier state
    ASSERT_EQ(reply.fieldCount(), 2u);
    const Bytes record = encoded(account);
    EXPECT_EQ(bytesOf(reply.field(0)), record);
    EXPECT_EQ(bytesOf(reply.field(1)),
              join({{0x00, 0x01, 0x00, 0x65, 0x00, static_cast<uint8_t>(record.size())}, record}));

    HLObjectList decoded;
    EXPECT_TRUE(reply.field(0).decodeNested(decoded));
    EXPECT_EQ(fieldsOf(decoded), fieldsOf(account));
    // Decoding replaces the old contents instead of adding to them, hence a count of 1 and not 4.
    EXPECT_TRUE(reply.field(1).decodeNested(decoded));
    ASSERT_EQ(decoded.fieldCount(), 1u);
    EXPECT_EQ(bytesOf(decoded.field(0)), record);
    // The source bytes belong to the list being overwritten, so they must survive until the
    // decoding has finished with them.
    EXPECT_TRUE(decoded.field(0).decodeNested(decoded)); // into the list that holds the record
    EXPECT_EQ(fieldsOf(decoded), fieldsOf(account));

    // The missing byte belongs to the last field, so decoding reports failure yet keeps the two
    // fields before it.
    Bytes cut = record;
    cut.pop_back();
    EXPECT_FALSE(fieldWith(FieldData, cut).decodeNested(decoded));
    EXPECT_EQ(decoded.fieldCount(), 2u);
}

TEST_F(HLPacketTest, DecodeFieldsKeepsWhatCameBeforeAFault) {
    const Bytes name = {0x00, 0x66, 0x00, 0x03, 'b', 'o', 'b'};
    const Bytes id = {0x00, 0x67, 0x00, 0x02, 0x00, 0x09};
    const Fields both = {{FieldUserName, textBytes("bob")}, {FieldUserId, {0x00, 0x09}}};
    const Fields first = {both[0]};
    struct Case {
        const char* name;
        Bytes bytes;
        bool complete;
        Fields expected;
    };
    // The return value tells a clean stop from a broken field. Running out of bytes exactly
    // between fields is complete, even if the count promised more, and bytes beyond the counted
    // fields are ignored. A partial field header or a length that reaches past the end gives
    // false.
    const std::vector<Case> cases = {
        {"no bytes", {}, true, {}},
        {"one byte", {0x00}, true, {}},
        {"count zero, bytes after", join({{0x00, 0x00}, name}), true, {}},
        {"all announced fields", join({{0x00, 0x02}, name, id}), true, both},
        {"fewer fields than announced", join({{0x00, 0x03}, name, id}), true, both},
        {"bytes after the last field", join({{0x00, 0x01}, name, id}), true, first},
        {"empty field", {0x00, 0x01, 0x00, 0x71, 0x00, 0x00}, true, {{FieldOptions, {}}}},
        {"field one byte past the end", join({{0x00, 0x02}, name, {0x00, 0x67, 0x00, 0x03, 1, 2}}),
         false, first},
        {"first field past the end", {0x00, 0x01, 0x00, 0x66, 0x00, 0x04, 'b'}, false, {}},
        {"field header cut", join({{0x00, 0x02}, name, {0x00, 0x67, 0x00}}), false, first},
        {"one byte where a field should start", join({{0x00, 0x02}, name, {0x00}}), false, first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HLPacket packet;
        // Must be gone after decoding, including in the rows that decode nothing.
        packet.addTextField(FieldErrorText, "stale");
        EXPECT_EQ(packet.decodeFields(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
                  c.complete);
        EXPECT_EQ(fieldsOf(packet), c.expected);
        // Rebuilds the expected size by hand: two bytes of count, then four bytes of id and length
        // plus the data for each field. For "bob" alone that is 2 + 4 + 3 = 9.
        size_t size = 2;
        for (const auto& field : c.expected) {
            size += 4 + field.second.size();
        }
        EXPECT_EQ(packet.encodedSize(), HLPacket::kHeaderSize + size);
        // Storage is to be released, not just emptied, when no field remains.
        if (c.expected.empty()) {
            EXPECT_EQ(packet.storageCapacity(), 0u);
        }
    }
}

TEST_F(HLPacketTest, EmptyTransactionIsTwentyTwoBytes) {
    const HLPacket keepAlive(TranKeepAlive, 7);
    EXPECT_EQ(keepAlive.encodedSize(), 22u);
    // The words are type, task number, error code, total size and data size. Both sizes are 2
    // because the count word is present even without fields.
    EXPECT_EQ(encoded(keepAlive),
              (Bytes{0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}));
}

TEST_F(HLPacketTest, ReplyRepeatsTheRequestsTaskNumber) {
    // 258 is 0x0102, so swapped bytes would show up in the reply.
    const HLPacket request(TranLogin, 258);
    HLPacket reply = HLPacket::makeReply(request, 1);
    reply.addTextField(FieldErrorText, "no");
    // The reply has its own type word, the request's task number and error code 1. Both sizes are
    // 8: count word, field header and two bytes of text.
    EXPECT_EQ(encoded(reply), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
                                     0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08,
                                     0x00, 0x01, 0x00, 0x64, 0x00, 0x02, 'n',  'o'}));
}

TEST_F(HLPacketTest, EncodeCanOverrideTheTaskNumber) {
    const HLPacket chat(TranChatMessage, 3);
    auto taskAt = [](const Bytes& b) {
        return Bytes(b.begin() + HLPacket::kTaskNumberOffset,
                     b.begin() + HLPacket::kTaskNumberOffset + 4);
    };
    // A non-zero argument replaces the packet's own number in the bytes; 0, the helper's default,
    // means that the packet's number is used.
    EXPECT_EQ(taskAt(encoded(chat, 0x01020304)), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(taskAt(encoded(chat)), (Bytes{0x00, 0x00, 0x00, 0x03}));

    Bytes roomy(64);
    uint32_t capacity = static_cast<uint32_t>(roomy.size());
    chat.encode(roomy.data(), capacity);
    // With room to spare, the capacity comes back as the bytes used, 22 of 64.
    EXPECT_EQ(capacity, 22u);
}

TEST_F(HLPacketTest, DecodeHeaderReadsTheWordsAndLeavesTheBytes) {
    // The two sizes differ on purpose, 10 and 12, so that mixing them up would be noticed. The
    // first byte, 01, must survive in the type word.
    const Bytes header = {0x01, 0x00, 0x00, 0x69, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
                          0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0C};
    const Bytes copy = header;
    HLPacket packet;
    const HLHeaderSizes sizes = packet.decodeHeader(header.data());
    EXPECT_EQ(header, copy);
    EXPECT_EQ(packet.typeWord(), 0x01000069u);
    EXPECT_EQ(packet.taskNumber(), 258u);
    EXPECT_EQ(packet.errorCode(), 1u);
    EXPECT_EQ(sizes.totalSize, 10u);
    EXPECT_EQ(sizes.dataSize, 12u);
}

TEST_F(HLPacketTest, TransactionRoundTripsThroughItsBytes) {
    HLPacket chat(TranChatMessage, 41);
    chat.addTextField(FieldData, std::string(100, 'x'));
    chat.addIntField(FieldUserId, 12, 2);
    chat.addIntField(FieldChatId, 0x00C0FFEE, 4);
    const Bytes wire = encoded(chat);

    HLPacket received;
    // Receiving takes two steps: the header first, to learn how many bytes follow, then the fields
    // from just past it. Here 120 bytes follow: 2 for the count, then 104, 6 and 8 for the fields.
    const HLHeaderSizes sizes = received.decodeHeader(wire.data());
    ASSERT_EQ(sizes.dataSize, wire.size() - HLPacket::kHeaderSize);
    EXPECT_TRUE(received.decodeFields(wire.data() + HLPacket::kHeaderSize, sizes.dataSize));
    EXPECT_EQ(encoded(received), wire);
    EXPECT_EQ(received.lastField(FieldChatId)->fieldInt(), 0x00C0FFEEu);

    // Clears header values as well as fields, so the packet encodes like a newly made one.
    received.reset();
    EXPECT_EQ(encoded(received), encoded(HLPacket()));
    EXPECT_EQ(received.storageCapacity(), 0u);
}

TEST_F(HLPacketTest, EncodingIntoAShortBufferThrowsAndWritesNothing) {
    HLPacket packet(TranChatMessage);
    packet.addTextField(FieldData, "hello");
    // The 0xEE filling makes any stray write visible in the comparison with the untouched copy.
    Bytes buffer(packet.encodedSize(), 0xEE);
    const Bytes untouched = buffer;

    uint32_t capacity = packet.encodedSize() - 1;
    try {
        packet.encode(buffer.data(), capacity);
        ADD_FAILURE() << "encode into a short buffer did not throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "buffer too small");
    }
    // A failed call must leave the capacity as it was, one byte short.
    EXPECT_EQ(capacity, packet.encodedSize() - 1);
    // Without the 20-byte header the fields need 11 of the packet's 31 bytes, so 10 must fail and
    // 11 must do. The buffer is compared in between, because the second call does write to it.
    EXPECT_THROW(packet.encodeFields(buffer.data(), packet.encodedSize() - 21), std::logic_error);
    EXPECT_EQ(buffer, untouched);
    EXPECT_NO_THROW(packet.encodeFields(buffer.data(), packet.encodedSize() - 20));
}

TEST_F(HLPacketTest, RepeatedIdsAndCopiesKeepWireOrder) {
    mList.addIntField(FieldUserId, 1, 2);
    mList.addTextField(FieldData, "first");
    mList.addIntField(FieldUserId, 2, 2);
    // With a repeated id the later field wins, while both stay in the list in the order they were
    // added.
    EXPECT_EQ(mList.lastField(FieldUserId)->fieldInt(), 2u);
    EXPECT_FALSE(mList.lastField(FieldChatId).has_value());

    // Copies of the list's own fields, while its storage grows under them.
    for (int i = 0; i < 50; ++i) {
        // The source is a view into the same storage that the copy makes grow; the bytes must be
        // carried over correctly if that storage moves.
        mList.addFieldCopy(mList.field(1));
    }
    EXPECT_EQ(mList.fieldCount(), 53u);
    EXPECT_EQ(mList.lastField(FieldData)->fieldText(), "first");

    HLPacket other;
    other.addFieldCopy(mList.field(2));
    EXPECT_EQ(fieldsOf(other), (Fields{{FieldUserId, {0x00, 0x02}}}));

    mList.clearFields();
    EXPECT_EQ(mList.fieldCount(), 0u);
    EXPECT_EQ(mList.encodedSize(), 2u);
    EXPECT_EQ(mList.storageCapacity(), 0u);
}

TEST_F(HLPacketTest, LengthAndCountWordsNeverDisagreeWithTheBytes) {
    // A length word holds at most 65535, so longer text is cut to that. Letting it wrap would
    // announce 70000 - 65536 = 4464 bytes and make a reader take the rest for further fields.
    const std::string board(70000, 'n');
    mList.addTextField(FieldData, board);
    EXPECT_EQ(mList.field(0).length(), 65535u);
    EXPECT_EQ(mList.encodedSize(), 2u + 4u + 65535u);

    const Bytes wire = encoded(mList);
    HLObjectList decoded;
    EXPECT_TRUE(decoded.decodeFields(wire.data(), static_cast<uint32_t>(wire.size())));
    EXPECT_EQ(decoded.field(0).fieldText(), board.substr(0, 65535));

    HLObjectList many;
    // Fills the list to the largest count a 16-bit word can hold. One more would wrap to 0 on the
    // wire, so it is refused and the list keeps its 65535 fields. A null pointer is accepted with
    // length 0.
    for (size_t i = 0; i < 65535; ++i) {
        many.addField(FieldOptions, 0, nullptr);
    }
    EXPECT_THROW(many.addField(FieldOptions, 0, nullptr), std::length_error);
    EXPECT_EQ(many.fieldCount(), 65535u);
}

} // namespace
