// The item dialogue's bytes as the server reads and writes them: the client's actions and an
// uploader's item headers arriving in pieces, the other layout told apart, the headers and the
// size a folder download announces.
#include "transfers/FolderItems.h"

#include "support/WireBytes.h"
#include "transfers/FlattenedFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace wirebytes;

namespace {

const uint8_t* bytesOf(const std::string& s) {
    // The pointer borrows the string's storage, so the string must outlive the read. It carries no
    // length: callers pass size() beside it, which keeps zero bytes inside the data from ending it
    // early.
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::string element(const std::string& name) {
    // Two zero reserved bytes, one length byte, then the name: "sub" becomes 00 00 03 and three
    // letters, 6 bytes. The single length byte limits a name to 255 bytes.
    return u16(0) + static_cast<char>(name.size()) + name;
}

TEST(FolderItemsTest, ActionsAreReadWhateverPiecesTheyArriveIn) {
    // The record is 58 bytes long, so a whole resume action takes 2 + 2 + 58 = 62 bytes.
    const std::string record = resumeData(1024);
    struct Case {
        const char* what;
        std::string bytes;
        ReadState state;
        // While more is needed this grows as the reader learns more: 2 for the action word, 4 once
        // that word says resume, 62 once the record's length is known.
        size_t length; // taken, or needed so far
        ItemAction action = ItemAction::Next;
        uint32_t offset = 0;
    } cases[] = {
        {"nothing yet", "", ReadState::NeedMore, 2},
        {"half a word", u16(3).substr(0, 1), ReadState::NeedMore, 2},
        {"next", u16(3), ReadState::Complete, 2, ItemAction::Next},
        {"send, with more behind it", u16(1) + u16(3), ReadState::Complete, 2, ItemAction::Send},
        {"resume, its length still to come", u16(2) + "\x00", ReadState::NeedMore, 4},
        {"resume, its record still to come", u16(2) + u16(58) + record.substr(0, 10),
         ReadState::NeedMore, 62},
        {"resume", u16(2) + u16(58) + record, ReadState::Complete, 62, ItemAction::Resume, 1024},
        {"resume without a record", u16(2) + u16(0), ReadState::Complete, 4, ItemAction::Resume},
        {"an unknown word", u16(4), ReadState::Malformed, 2},
        {"word 0", u16(0), ReadState::Malformed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionRead read = readItemAction(bytesOf(c.bytes), c.bytes.size());
        EXPECT_EQ(read.state, c.state);
        // Checked in every state. With a second action behind a "send", 4 bytes go in but only 2
        // may be taken, or the next action would be lost.
        EXPECT_EQ(read.length, c.length);
        // The action and the offset count only for a complete read; the other rows leave them at
        // their defaults.
        if (c.state == ReadState::Complete) {
            EXPECT_EQ(read.action, c.action);
            EXPECT_EQ(read.resumeOffset, c.offset);
        }
    }
}

TEST(FolderItemsTest, UploadHeadersAreReadAndTheOtherLayoutIsToldApart) {
    // Item type 1, one element: 2 + 2 + 6 = 10 bytes, the size word the valid row puts in front.
    const std::string sub = u16(1) + u16(1) + element("sub");
    const std::string file = u16(0) + u16(2) + element("sub") + element("b.bin");
    // Here a 16-bit length stands where the reserved bytes would be. The size word 11 still fits
    // (2 + 2 + 2 + 5), so the size alone cannot tell the layouts apart.
    const std::string other = u16(0) + u16(1) + u16(5) + "b.bin";
    struct Case {
        const char* what;
        std::string bytes;
        ReadState state;
        ItemPath elements = {};
        bool folder = false;
        bool otherLayout = false;
    } cases[] = {
        {"a folder", u16(10) + sub, ReadState::Complete, {"sub"}, true},
        {"a file in it", u16(18) + file, ReadState::Complete, {"sub", "b.bin"}},
        {"cut short", (u16(18) + file).substr(0, 12), ReadState::NeedMore},
        {"no path", u16(4) + u16(0) + u16(0), ReadState::Complete, {}},
        {"the other layout", u16(11) + other, ReadState::Malformed, {}, false, true},
        {"a size the elements do not fill", u16(11) + sub + "x", ReadState::Malformed},
        {"elements past the size", u16(9) + sub, ReadState::Malformed},
        {"item type 2", u16(10) + u16(2) + sub.substr(2), ReadState::Malformed},
        {"reserved bytes set", u16(10) + u16(1) + u16(1) + u16(0x0100) + "\x03sub",
         ReadState::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadItemHeader header = readUploadItemHeader(bytesOf(c.bytes), c.bytes.size());
        EXPECT_EQ(header.state, c.state);
        // Checked for every row, so that a header malformed in some other way, such as one with
        // reserved bytes set, is not taken for the other layout.
        EXPECT_EQ(header.otherLayout, c.otherLayout);
        if (c.state == ReadState::Complete) {
            // The length includes the size word itself: 2 + 10 = 12 for the folder "sub".
            EXPECT_EQ(header.length, c.bytes.size());
            // An item without a path still reads as complete, with no elements; refusing it is
            // left to the upload.
            EXPECT_EQ(header.elements, c.elements);
            EXPECT_EQ(header.isFolder, c.folder);
        }
    }
}

TEST(FolderItemsTest, DownloadHeadersAndTheAnnouncedSize) {
    // The size word leaves itself out: 2 + 2 + 7 = 11 for "Docs".
    EXPECT_EQ(folderItemHeader("Docs", true), u16(11) + u16(1) + u16(1) + element("Docs"));
    EXPECT_EQ(folderItemHeader("Docs/a.txt", false),
              u16(19) + u16(0) + u16(2) + element("Docs") + element("a.txt"));
    // 256 does not fit the one-byte length, so the call must throw rather than write a wrapped
    // length of 0.
    EXPECT_THROW(folderItemHeader(std::string(256, 'x'), false), std::length_error);
    EXPECT_EQ(itemActionBytes(ItemAction::Next), u16(3));
    EXPECT_EQ(resumeActionBytes(500), u16(2) + u16(58) + resumeData(500));
    // Headers of 13 and 21 bytes, then the size word and the 135-byte header of a.txt's 5 bytes.
    EXPECT_EQ(folderDownloadSize({{"Docs", true, 0}, {"Docs/a.txt", false, 5}}),
              13u + 21u + 4u + 135u + 5u);
}

} // namespace
