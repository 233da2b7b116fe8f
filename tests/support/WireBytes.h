// Hotline wire bytes written out by hand, so that a test's expectations do not lean on the
// encoder it checks.
#pragma once

#include "TestClient.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wirebytes {

inline std::string u16(unsigned v) {
    return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}

inline std::string u32(uint32_t v) {
    return u16(v >> 16) + u16(v & 0xFFFF);
}

// Eight bytes of access bits with these bits set (bit 0 is the first byte's high bit).
inline std::string bits(std::initializer_list<unsigned> set) {
    std::string b(8, '\0');
    for (unsigned bit : set)
        b[bit / 8] = static_cast<char>(b[bit / 8] | (0x80 >> (bit % 8)));
    return b;
}

// One field: id and bytes.
struct F {
    uint16_t id;
    std::string data;
};

// A field list: count, then each field's id, length and bytes (the data part of a transaction,
// or a nested record).
inline std::string list(const std::vector<F>& fields) {
    std::string out = u16(static_cast<unsigned>(fields.size()));
    for (const F& f : fields)
        out += u16(f.id) + u16(static_cast<unsigned>(f.data.size())) + f.data;
    return out;
}

inline std::string replyBytes(uint32_t task, uint32_t error, const std::vector<F>& fields) {
    std::string data = list(fields);
    return u32(0x00010000) + u32(task) + u32(error) + u32(static_cast<uint32_t>(data.size())) +
           u32(static_cast<uint32_t>(data.size())) + data;
}

inline std::string errorReply(uint32_t task, const std::string& text) {
    return replyBytes(task, 1, {{FieldErrorText, text}});
}

inline std::string bytesOf(const ReceivedTransaction& t) {
    return std::string(t.bytes.begin(), t.bytes.end());
}

// A request carrying the fields as they are.
inline HLPacket request(uint16_t id, uint32_t task, const std::vector<F>& fields) {
    HLPacket packet(id, task);
    for (const F& f : fields)
        packet.addField(f.id, f.data.size(), f.data.data());
    return packet;
}

} // namespace wirebytes
