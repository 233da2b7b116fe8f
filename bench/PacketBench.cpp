// Cost of building, encoding and decoding the transactions the server handles most: a public
// chat line (106) and a user list reply. The copy benchmark is the floor: moving the same bytes
// with one memcpy.
#include "protocol/HLPacket.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Builder = HLPacket (*)();

// A chat line as sent to every listener: 100 bytes of text, the sender and a private chat id.
HLPacket chatMessage() {
    static const std::string line(100, 'c');
    HLPacket packet(TranChatMessage);
    packet.addTextField(FieldData, line);
    packet.addIntField(FieldUserId, 17, 2);
    packet.addIntField(FieldChatId, 0x01020304, 4);
    return packet;
}

// The reply to 300 with 20 users (id, icon, flags, name length, name, two zero bytes) and the
// chat subject. The entries are made once, as the server keeps them per user.
HLPacket userList() {
    static const std::vector<std::vector<uint8_t>> entries = [] {
        std::vector<std::vector<uint8_t>> out;
        for (uint16_t id = 1; id <= 20; ++id) {
            const std::string name = "user-name-" + std::to_string(id);
            std::vector<uint8_t> entry(10 + name.size(), 0);
            const uint16_t words[4] = {id, 128, 0, static_cast<uint16_t>(name.size())};
            for (int i = 0; i < 4; ++i) {
                entry[2 * i] = static_cast<uint8_t>(words[i] >> 8);
                entry[2 * i + 1] = static_cast<uint8_t>(words[i]);
            }
            std::memcpy(entry.data() + 8, name.data(), name.size());
            out.push_back(std::move(entry));
        }
        return out;
    }();
    HLPacket packet(kReplyTypeWord, 9);
    for (const std::vector<uint8_t>& entry : entries) {
        packet.addField(FieldUserListEntry, entry.size(), entry.data());
    }
    packet.addTextField(FieldChatSubject, "Welcome");
    return packet;
}

std::vector<uint8_t> wireOf(const HLPacket& packet) {
    std::vector<uint8_t> out(packet.encodedSize());
    uint32_t capacity = static_cast<uint32_t>(out.size());
    packet.encode(out.data(), capacity);
    return out;
}

void report(benchmark::State& state, size_t bytesPerItem) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytesPerItem));
}

// What a handler does: build the transaction on the stack and encode it into an output buffer.
void BM_BuildAndEncode(benchmark::State& state, Builder build) {
    std::vector<uint8_t> buffer(build().encodedSize());
    for (auto _ : state) {
        const HLPacket packet = build();
        uint32_t capacity = static_cast<uint32_t>(buffer.size());
        packet.encode(buffer.data(), capacity);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    report(state, buffer.size());
}

// Fan-out: one built transaction encoded again and again with each connection's task number.
void BM_Encode(benchmark::State& state, Builder build) {
    const HLPacket packet = build();
    std::vector<uint8_t> buffer(packet.encodedSize());
    uint32_t task = 0;
    for (auto _ : state) {
        uint32_t capacity = static_cast<uint32_t>(buffer.size());
        packet.encode(buffer.data(), capacity, ++task);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    report(state, buffer.size());
}

// What the framing does with one inbound transaction: header, fields, a read, reset.
void BM_Decode(benchmark::State& state, Builder build) {
    const std::vector<uint8_t> wire = wireOf(build());
    HLPacket packet;
    for (auto _ : state) {
        const HLHeaderSizes sizes = packet.decodeHeader(wire.data());
        packet.decodeFields(wire.data() + HLPacket::kHeaderSize, sizes.dataSize);
        benchmark::DoNotOptimize(packet.lastField(FieldChatSubject));
        benchmark::DoNotOptimize(packet.field(0).fieldText(2048));
        packet.reset();
    }
    report(state, wire.size());
}

// The floor: the same bytes moved by one memcpy.
void BM_Copy(benchmark::State& state, Builder build) {
    const std::vector<uint8_t> wire = wireOf(build());
    std::vector<uint8_t> buffer(wire.size());
    for (auto _ : state) {
        std::memcpy(buffer.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    report(state, wire.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_BuildAndEncode, chat_message, chatMessage);
BENCHMARK_CAPTURE(BM_Encode, chat_message, chatMessage);
BENCHMARK_CAPTURE(BM_Decode, chat_message, chatMessage);
BENCHMARK_CAPTURE(BM_Copy, chat_message, chatMessage);
BENCHMARK_CAPTURE(BM_BuildAndEncode, user_list, userList);
BENCHMARK_CAPTURE(BM_Encode, user_list, userList);
BENCHMARK_CAPTURE(BM_Decode, user_list, userList);
BENCHMARK_CAPTURE(BM_Copy, user_list, userList);

BENCHMARK_MAIN();
