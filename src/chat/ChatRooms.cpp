/*
 * Keeps the live rooms in a list, with their members as non-owning pointers, and passes
 * transactions on to them. A leaving member is removed before the others are told, so the notice
 * goes only to those who stay. Sending can re-enter this code, because a member closed by a send
 * leaves its rooms at once; loops that send therefore run over copies or ids, and no room is
 * touched after a send to it.
 */
#include "chat/ChatRooms.h"

#include "chat/ChatMember.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/TextFields.h"

#include <algorithm>
#include <optional>

bool ChatRoom::hasMember(const ChatMember& client) const {
    return std::find(members.begin(), members.end(), &client) != members.end();
}

bool ChatRooms::canCreate() const noexcept {
    // At kLastHandle the chat id is exactly UINT32_MAX; one handle more would wrap it to 0, which
    // names no room.
    return mRooms.size() < kMaxRooms && mNextHandle <= kLastHandle;
}

ChatRoom& ChatRooms::create(ChatMember& creator) {
    auto room = std::make_unique<ChatRoom>();
    room->chatId = mNextHandle++ + kChatIdBase;
    room->members.push_back(&creator);
    mRooms.push_back(std::move(room));
    // The room is allocated on its own, so this reference stays valid when mRooms grows.
    return *mRooms.back();
}

ChatRoom* ChatRooms::find(uint32_t chatId) {
    if (!namesRoom(chatId))
        return nullptr;
    for (const auto& room : mRooms)
        if (room->chatId == chatId)
            return room.get();
    return nullptr;
}

size_t ChatRooms::roomsOf(const ChatMember& client) const {
    return static_cast<size_t>(std::count_if(
        mRooms.begin(), mRooms.end(), [&](const auto& room) { return room->hasMember(client); }));
}

void ChatRooms::leave(ChatRoom& room, ChatMember& client) {
    // A client that is not a member causes no notice, so a repeated leave does nothing.
    if (std::erase(room.members, &client) == 0)
        return;
    if (room.members.empty()) {
        std::erase_if(mRooms, [&](const auto& live) { return live.get() == &room; });
        return;
    }
    HLPacket left(TranChatUserLeft);
    left.addIntField(FieldChatId, room.chatId, 4);
    left.addIntField(FieldUserId, client.chatUserId(), 2);
    sendToMembers(room, left);
}

void ChatRooms::leaveAll(ChatMember& client) {
    // By id: telling one room's members may close another member and change the list.
    std::vector<uint32_t> ids;
    for (const auto& room : mRooms)
        if (room->hasMember(client))
            ids.push_back(room->chatId);
    for (uint32_t id : ids)
        if (ChatRoom* room = find(id))
            leave(*room, client);
}

void ChatRooms::sendToMembers(const ChatRoom& room, const HLPacket& transaction,
                              const HLPacket* utf8) {
    // A copy: a member whose output overflows is closed at once and leaves its rooms.
    std::vector<ChatMember*> members = room.members;
    // The UTF-8 form is made once, when the first member that takes it comes.
    std::optional<HLPacket> converted;
    for (ChatMember* member : members) {
        if (!member->takesUtf8()) {
            member->sendAsIs(transaction);
            continue;
        }
        if (!utf8 && !converted)
            converted = utf8Copy(transaction);
        // Without utf8, the check above has filled converted by now, so it is never read empty.
        member->sendAsIs(utf8 ? *utf8 : *converted);
    }
}
