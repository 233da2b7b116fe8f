#include "protocol/TextFields.h"

#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"

#include <cstdint>

namespace {

// File names are not among the texts: they are shown in their modern form (ItemNames.h) where
// listings and item information are built, since a modern client names files by that text.

// Server-started transactions whose field 101 is a text.
bool dataIsTextOf(uint32_t typeWord) {
    switch (typeWord) {
    case TranNewsPosted:
    case TranServerMessage:
    case TranChatMessage:
    case TranShowAgreement:
    case TranBroadcast:
        return true;
    default:
        return false;
    }
}

bool isTextField(uint16_t id) {
    switch (id) {
    case FieldErrorText:
    case FieldUserName:
    case FieldChatSubject:
    case FieldServerName:
    case FieldAutomaticResponse:
        return true;
    default:
        return false;
    }
}

// An entry with a 2-byte name length at nameAt followed by the name, then tail bytes: the name
// in UTF-8 with its length adjusted. An entry of another shape is kept as it is.
std::string withUtf8Name(const HLField& field, size_t nameAt, size_t tail) {
    std::string entry(reinterpret_cast<const char*>(field.data()), field.length());
    if (entry.size() < nameAt + 2 + tail)
        return entry;
    size_t length =
        static_cast<uint8_t>(entry[nameAt]) << 8 | static_cast<uint8_t>(entry[nameAt + 1]);
    if (nameAt + 2 + length + tail != entry.size())
        return entry;
    std::string name = cp932ForModern(entry.substr(nameAt + 2, length), kMaxNameBytes);
    std::string out = entry.substr(0, nameAt);
    out.push_back(static_cast<char>(name.size() >> 8));
    out.push_back(static_cast<char>(name.size() & 0xFF));
    out += name;
    out += entry.substr(nameAt + 2 + length);
    return out;
}

} // namespace

std::string cp932ForModern(std::string_view cp932, size_t maxBytes) {
    std::string utf8 = cp932ToUtf8(cp932);
    utf8.resize(cutAtCharacter(utf8, maxBytes).size());
    return utf8;
}

HLPacket utf8Copy(const HLPacket& transaction, DataField data) {
    HLPacket copy(transaction.typeWord(), transaction.taskNumber(), transaction.errorCode());
    bool dataIsText = data == DataField::Text || dataIsTextOf(transaction.typeWord());
    for (HLField field : transaction) {
        uint16_t id = field.id();
        std::string_view bytes(reinterpret_cast<const char*>(field.data()), field.length());
        std::string converted;
        if (isTextField(id) || (id == FieldData && dataIsText))
            converted = cp932ForModern(bytes, id == FieldUserName ? kMaxNameBytes : kMaxFieldBytes);
        else if (id == FieldUserListEntry)
            converted = withUtf8Name(field, 6, 2); // id, icon, flags; two zero bytes after
        else {
            copy.addFieldCopy(field);
            continue;
        }
        copy.addField(id, converted.size(), converted.data());
    }
    return copy;
}
