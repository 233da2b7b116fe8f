/*
 * Turns the pieces of the item dialogue into bytes and back, without I/O or state kept between
 * calls. The writers split a relative path into elements and put lengths before names. The readers
 * look at the front of a buffer that may still be incomplete: until a piece is whole they answer
 * NeedMore with the length known so far, so a caller gathers more bytes and calls again from the
 * same front. The size calculation adds up the same layout without building any header, so a
 * change to the header format has to be made in both places.
 */
#include "transfers/FolderItems.h"

#include "protocol/HLPacket.h"
#include "transfers/FlattenedFile.h"

#include <stdexcept>

namespace {

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// Reads two bytes unchecked, so the caller must have compared its length first.
uint32_t get16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}

// The elements of relative, which has no empty one.
std::vector<std::string_view> elementsOf(std::string_view relative) {
    // The elements are views into the caller's characters and must not outlive them. "a/b" gives
    // "a" and "b"; an empty path gives none, and a slash at the very end adds no empty element.
    std::vector<std::string_view> elements;
    while (!relative.empty()) {
        const size_t slash = relative.find('/');
        elements.push_back(relative.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        relative.remove_prefix(slash + 1);
    }
    return elements;
}

// The elements of a path in the layout of the other reading: count, then each a 16-bit length
// and the name, filling the bytes exactly.
bool isOtherLayout(const uint8_t* path, size_t length) {
    if (length < 2)
        return false;
    const size_t count = get16(path);
    size_t at = 2;
    for (size_t i = 0; i < count; ++i) {
        if (at + 2 > length)
            return false;
        // A name may carry at past the end; the next round's bound or the final comparison then
        // refuses the path. With count 1 and a 3-byte name, at ends at 2 + 2 + 3 = 7, which must
        // be the length.
        at += 2 + get16(path + at);
    }
    return count > 0 && at == length;
}

} // namespace

std::string itemActionBytes(ItemAction action) {
    std::string out;
    put16(out, static_cast<uint16_t>(action));
    return out;
}

std::string resumeActionBytes(uint32_t partialSize) {
    std::string out = itemActionBytes(ItemAction::Resume);
    const std::string record = resumeData(partialSize);
    put16(out, static_cast<uint32_t>(record.size()));
    return out + record;
}

std::string folderItemHeader(std::string_view relative, bool isFolder) {
    const std::vector<std::string_view> elements = elementsOf(relative);
    // Starts with the item type and the count; the size word does not count itself. For "a/bc" the
    // size is 4 + 4 + 5 = 13 and the whole header 15 bytes.
    size_t size = 4;
    for (std::string_view element : elements) {
        // The length goes out as one byte, so a longer name would be cut to its low 8 bits and the
        // reader would lose its place.
        if (element.empty() || element.size() > kMaxItemElement)
            throw std::length_error("a path element no item header can hold");
        size += 3 + element.size();
    }
    if (size > 0xFFFF)
        throw std::length_error("a path no item header can hold");
    std::string out;
    out.reserve(2 + size);
    put16(out, static_cast<uint32_t>(size));
    put16(out, isFolder ? 1 : 0);
    put16(out, static_cast<uint32_t>(elements.size()));
    for (std::string_view element : elements) {
        put16(out, 0);
        out += static_cast<char>(element.size());
        out.append(element);
    }
    return out;
}

ActionRead readItemAction(const uint8_t* bytes, size_t length) {
    ActionRead read;
    if (length < kItemActionSize)
        return read;
    const uint32_t word = get16(bytes);
    if (word < 1 || word > 3) {
        read.state = ReadState::Malformed;
        return read;
    }
    read.action = static_cast<ItemAction>(word);
    if (read.action != ItemAction::Resume) {
        read.state = ReadState::Complete;
        return read;
    }
    // The length grows as more is known: 2 for the word, 4 with the record's length, then the
    // whole. A record length of 74 makes it 78.
    read.length = 4;
    if (length < read.length)
        return read;
    read.length += get16(bytes + 2);
    if (length < read.length)
        return read;
    // The resume record is read as the one a download request carries.
    HLObjectList record;
    const HLField field = record.addField(FieldResumeData, read.length - 4, bytes + 4);
    // Filled in by the call below but not passed on; only the data fork's offset is reported.
    uint32_t resource = 0;
    field.fieldResumeSizes(read.resumeOffset, resource);
    read.state = ReadState::Complete;
    return read;
}

UploadItemHeader readUploadItemHeader(const uint8_t* bytes, size_t length) {
    UploadItemHeader header;
    if (length < 2)
        return header;
    header.length = 2 + get16(bytes);
    if (length < header.length)
        return header;
    // From here the announced bytes are all present, so each early return means malformed; only
    // the end of the function changes that to Complete.
    header.state = ReadState::Malformed;
    const uint8_t* body = bytes + 2;
    const size_t size = header.length - 2;
    // Makes room for the type and the count, so pathLength is at least 2 and both reads below stay
    // inside the body.
    if (size < 4)
        return header;
    const uint32_t type = get16(body);
    const uint8_t* path = body + 2;
    const size_t pathLength = size - 2;
    if (type > 1)
        return header;
    header.otherLayout = isOtherLayout(path, pathLength);
    const size_t count = get16(path);
    size_t at = 2;
    ItemPath elements;
    for (size_t i = 0; i < count; ++i) {
        if (at + 3 > pathLength || path[at] != 0 || path[at + 1] != 0)
            return header;
        const size_t nameLength = path[at + 2];
        at += 3;
        if (at + nameLength > pathLength)
            return header;
        elements.emplace_back(reinterpret_cast<const char*>(path + at), nameLength);
        at += nameLength;
    }
    if (at != pathLength)
        return header;
    header.state = ReadState::Complete;
    // A path that fits both layouts is taken as this one, so the mark is withdrawn.
    header.otherLayout = false;
    header.isFolder = type == 1;
    header.elements = std::move(elements);
    return header;
}

std::string shownRelativePath(std::string_view relative, NameForm form) {
    if (form == NameForm::Stored)
        return std::string(relative);
    std::string shown;
    for (std::string_view element : elementsOf(relative)) {
        if (!shown.empty())
            shown += '/';
        shown += shownName(element, form);
    }
    return shown;
}

uint64_t folderDownloadSize(const std::vector<FolderItem>& items, NameForm form) {
    uint64_t total = 0;
    for (const FolderItem& stored : items) {
        // Kept in a local because the elements below are views into it. Shown names can differ in
        // length from stored ones, so sizes are taken from the shown form.
        const std::string relative = shownRelativePath(stored.relative, form);
        const std::vector<std::string_view> elements = elementsOf(relative);
        const FolderItem item{relative, stored.isFolder, stored.size};
        // Header size word, type and count, then the name bytes without their slashes and 3 bytes
        // before each name. "a/bc" gives 6 + (4 - 1) + 6 = 15, as folderItemHeader writes. A file
        // needs at least one element, since its last one is read below.
        total += 2 + 4 + item.relative.size() - (elements.size() - 1) + 3 * elements.size();
        if (!item.isFolder)
            total += 4 + kFlattenedHeaderBase + elements.back().size() + item.size;
    }
    return total;
}
