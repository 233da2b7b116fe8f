// The item dialogue of folder transfers on the transfer port, after the 16-byte opening. All
// numbers are big-endian.
//
//   item header = headerSize:u16 itemType:u16 path        (headerSize: the bytes after itself)
//   itemType    = 0 file | 1 folder
//   path        = count:u16 element...                    (below the folder transferred; a
//   element     = 00 00 nameLength:u8 name                 file's path ends with its name)
//   action      = 00 01                                   send the file
//               | 00 02 length:u16 resume-record          send the rest of it
//               | 00 03                                   next item
//   file        = size:u32 flattened-file                 (size: the bytes of the object)
//
// A download: the client opens with an action (00 03), then for each item the server sends its
// header and the client an action; after 00 01 or 00 02 the server sends the file and the
// client answers 00 03 once it has it. An upload: the server asks with 00 03, the client sends
// a header, the server answers with an action, and after 00 01 or 00 02 the client sends the
// file, which the server acknowledges with 00 03 when more items follow.
//
// Another layout of the upload header is in circulation, with each element a 16-bit length and
// the name; it is recognised (and refused) rather than misread.
#pragma once

#include "files/FileTree.h"
#include "files/FolderWalk.h"
#include "protocol/ItemNames.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ItemAction : uint16_t { Send = 1, Resume = 2, Next = 3 };

constexpr size_t kItemActionSize = 2;

// The action word alone, as the server sends it.
std::string itemActionBytes(ItemAction action);
// The server's resume action: 00 02, the length and the resume record of partialSize bytes.
std::string resumeActionBytes(uint32_t partialSize);

// The longest path element an item header holds.
constexpr size_t kMaxItemElement = 255;

// The header of an item whose path below the folder is relative ("/" between elements, each
// element 1 to kMaxItemElement bytes); throws std::length_error for a path no header can hold.
std::string folderItemHeader(std::string_view relative, bool isFolder);

// What the front of the bytes a client sent holds: a complete piece (and the bytes it takes),
// or not yet (and the bytes it takes in all, so far as the front tells), or bytes that cannot
// be one.
enum class ReadState { NeedMore, Complete, Malformed };

struct ActionRead {
    ReadState state = ReadState::NeedMore;
    size_t length = kItemActionSize;
    ItemAction action = ItemAction::Next;
    uint32_t resumeOffset = 0; // Resume: the data fork bytes the client holds
};
// A client's action at the front of bytes. An action word other than 1, 2 and 3 is malformed;
// a resume record that names no data fork resumes at 0.
ActionRead readItemAction(const uint8_t* bytes, size_t length);

struct UploadItemHeader {
    ReadState state = ReadState::NeedMore;
    size_t length = 2;
    bool otherLayout = false; // malformed, but a header in the other layout
    bool isFolder = false;
    ItemPath elements; // as sent, not checked
};
// An uploading client's item header at the front of bytes: the item type must be 0 or 1, every
// element must begin with 00 00 and the elements fill headerSize exactly.
UploadItemHeader readUploadItemHeader(const uint8_t* bytes, size_t length);

// A relative path ("/" between elements) as a client of form sees it: each element its shown
// name.
std::string shownRelativePath(std::string_view relative, NameForm form);

// The bytes of a folder download on the transfer port, as if the client asked for every file
// whole: every header, and for every file its size word and flattened file, with the names as
// a client of form sees them.
uint64_t folderDownloadSize(const std::vector<FolderItem>& items, NameForm form = NameForm::Stored);
