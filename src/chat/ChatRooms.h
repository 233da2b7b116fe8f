#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ChatMember;
class HLPacket;

// A private chat room.
struct ChatRoom {
    uint32_t chatId = 0;              // as the wire names it
    std::string subject;              // empty at creation
    std::vector<ChatMember*> members; // the creator first, then joiners in join order

    bool hasMember(const ChatMember& client) const;
};

// The live private rooms of the server. A room lives from create() until its last member
// leaves; every closed connection must pass through leaveAll(), so that no room keeps a
// client that is gone.
class ChatRooms {
public:
    static constexpr size_t kMaxRooms = 50;
    static constexpr size_t kMaxRoomsPerUser = 5;
    // The wire names a room by its handle plus this; 0 and this value itself name no room.
    static constexpr uint32_t kChatIdBase = 0xBEEF;

    ChatRooms() = default;
    ChatRooms(const ChatRooms&) = delete;
    ChatRooms& operator=(const ChatRooms&) = delete;

    // True when the server may hold one more room: fewer than kMaxRooms are live and chat ids
    // are left (an id is never given out twice).
    bool canCreate() const noexcept;
    // A new room with creator as its only member and a chat id no room ever had. Check
    // canCreate() first.
    ChatRoom& create(ChatMember& creator);
    // The live room a wire chat id names, or null (0 and 0xBEEF name no room).
    ChatRoom* find(uint32_t chatId);
    size_t count() const noexcept { return mRooms.size(); }
    // How many live rooms have client as a member.
    size_t roomsOf(const ChatMember& client) const;
    // Takes client out of room, tells the members left behind, deletes an empty room. room
    // may be gone on return.
    void leave(ChatRoom& room, ChatMember& client);
    // leave() for every live room that has client as a member (a closed connection).
    void leaveAll(ChatMember& client);

    // Sends transaction to every member of room in member order. A send may close a member's
    // connection and so change or delete rooms: room must not be used after this call.
    // transaction is built from the server's CP932 texts; members that take UTF-8 get utf8,
    // or when none is given its utf8Copy, made once for all of them.
    static void sendToMembers(const ChatRoom& room, const HLPacket& transaction,
                              const HLPacket* utf8 = nullptr);
    // False for the chat ids that mean "no room" (the public chat).
    static bool namesRoom(uint32_t chatId) noexcept { return chatId != 0 && chatId != kChatIdBase; }

private:
    static constexpr uint32_t kLastHandle = UINT32_MAX - kChatIdBase;

    std::vector<std::unique_ptr<ChatRoom>> mRooms; // in creation order
    uint32_t mNextHandle = 1;                      // handles are never reused
};
