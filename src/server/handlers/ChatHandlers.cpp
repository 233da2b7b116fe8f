#include "server/handlers/ChatHandlers.h"

#include "accounts/AccessBits.h"
#include "chat/ChatLine.h"
#include "chat/ChatRooms.h"
#include "protocol/Charset.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "protocol/TextFields.h"
#include "server/CommandSessionAdapter.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "storage/TextFile.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace {

uint32_t intField(const HLPacket& request, uint16_t id) {
    auto field = request.lastField(id);
    return field ? field->fieldInt() : 0;
}

// Lists the room among the invitee's invitations once. Invitations to rooms that are gone
// are dropped on the way, so the list never holds more than the live rooms.
void addInvitation(HLClient& invitee, uint32_t chatId) {
    ChatRooms& chats = invitee.server().chats();
    auto& pending = invitee.pendingInvitations();
    std::erase_if(pending, [&](uint32_t id) { return chats.find(id) == nullptr; });
    if (std::find(pending.begin(), pending.end(), chatId) == pending.end())
        pending.push_back(chatId);
}

// Invites invitee to chatId from the inviter, unless the invitee refuses private chat: then
// the inviter hears so from the invitee instead. invitation builds the transaction with the
// inviter's name in the invitee's form.
void invite(HLClient& inviter, HLClient& invitee, uint32_t chatId,
            const std::function<HLPacket(const std::string& name)>& invitation) {
    if (invitee.user().options & RefuseChat) {
        constexpr std::string_view kRefusal = " does not accept private chat invitations.";
        inviter.sendAsIs(invitee.answerFor(RefuseChat, invitee.nameWith(kRefusal, kRefusal),
                                           inviter.takesUtf8()));
        return;
    }
    invitee.sendAsIs(
        invitation(invitee.takesUtf8() ? inviter.displayNameUtf8() : inviter.displayName()));
    addInvitation(invitee, chatId);
}

// Consumes the invitation to chatId; false when there was none.
bool takeInvitation(HLClient& client, uint32_t chatId) {
    return std::erase(client.pendingInvitations(), chatId) != 0;
}

} // namespace

void handleChatSend(HLClient& client, HLPacket& request) {
    HLClient::ClientText typed;
    if (auto data = request.lastField(FieldData))
        typed = client.readText(data->fieldText(), kMaxChatText);
    std::string text = toCarriageReturns(typed.cp932);
    uint32_t options = intField(request, FieldChatOptions);
    std::optional<HLField> chatField = request.lastField(FieldChatId);
    bool inRoom = chatField && ChatRooms::namesRoom(chatField->fieldInt());

    OnlineUser& user = client.user();
    FormattedLine line = formatChatLine(client.displayName(), text, options);
    user.greeted = true;
    if (line.lines >= kMaxChatLines && !user.has(CannotBeDisconnected)) {
        client.floodDisconnect(204);
        return;
    }
    // The line once per form: the name is cut to the 11 bytes it is shown in and the line to
    // its buffer, both between characters.
    FormattedLine utf8Line = formatChatLine(cutAtCharacter(client.displayNameUtf8(), 11),
                                            toCarriageReturns(typed.utf8), options);
    utf8Line.text.resize(withoutCutCharacter(utf8Line.text).size());

    HLPacket message(TranChatMessage);
    HLPacket utf8Message(TranChatMessage);
    if (inRoom) {
        message.addFieldCopy(*chatField);
        utf8Message.addFieldCopy(*chatField);
    }
    message.addTextField(FieldData, line.text);
    message.addIntField(FieldUserId, user.userId, 2);
    utf8Message.addTextField(FieldData, utf8Line.text);
    utf8Message.addIntField(FieldUserId, user.userId, 2);

    HLServer& server = client.server();
    if (inRoom) {
        ChatRoom* room = server.chats().find(chatField->fieldInt());
        if (room && room->hasMember(client))
            ChatRooms::sendToMembers(*room, message, &utf8Message);
        return;
    }
    // A command line is read in the form its session takes: a modern client's /find text stays
    // the UTF-8 it typed.
    CommandSessionAdapter session(client);
    const std::string commandText = client.takesUtf8() ? toCarriageReturns(typed.utf8) : text;
    if (client.commands().process(server.commandRunner(), session, commandText))
        return;
    server.sendToAll(message, utf8Message, readChatFilter);
}

void handleInviteNewChat(HLClient& client, HLPacket& request) {
    HLServer& server = client.server();
    ChatRooms& chats = server.chats();
    const OnlineUser& user = client.user();
    bool mayChat = user.has(ReadChat) || user.has(SendChat) || user.has(OpenChat);
    if (chats.roomsOf(client) >= ChatRooms::kMaxRoomsPerUser || !chats.canCreate() || !mayChat) {
        client.sendError(127, request);
        return;
    }
    uint32_t chatId = chats.create(client).chatId;

    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldChatId, chatId, 4);
    reply.addIntField(FieldUserFlags, user.flags, 2);
    reply.addIntField(FieldUserIcon, user.iconId, 2);
    reply.addIntField(FieldUserId, user.userId, 2);
    reply.addTextField(FieldUserName,
                       client.takesUtf8() ? client.displayNameUtf8() : client.displayName());
    client.sendAsIs(reply);

    HLClient* invitee = server.findUser(intField(request, FieldUserId));
    // The reply can cut off a creator that does not read, and take the room with it.
    if (!invitee || invitee == &client || !chats.find(chatId))
        return;
    invite(client, *invitee, chatId, [&](const std::string& name) {
        HLPacket invitation(TranInviteToChat);
        invitation.addIntField(FieldChatId, chatId, 4);
        invitation.addIntField(FieldUserId, user.userId, 2);
        invitation.addTextField(FieldUserName, name);
        return invitation;
    });
}

void handleInviteToChat(HLClient& client, HLPacket& request) {
    HLServer& server = client.server();
    uint32_t chatId = intField(request, FieldChatId);
    ChatRoom* room = server.chats().find(chatId);
    if (!room || !room->hasMember(client))
        return;
    HLClient* invitee = server.findUser(intField(request, FieldUserId));
    if (!invitee || room->hasMember(*invitee))
        return;
    invite(client, *invitee, chatId, [&](const std::string& name) {
        HLPacket invitation(TranInviteToChat);
        invitation.addTextField(FieldUserName, name);
        invitation.addIntField(FieldUserId, client.user().userId, 2);
        invitation.addIntField(FieldChatId, chatId, 4);
        return invitation;
    });
}

void handleRejectChatInvite(HLClient& client, HLPacket& request) {
    uint32_t chatId = intField(request, FieldChatId);
    if (!takeInvitation(client, chatId))
        return;
    ChatRoom* room = client.server().chats().find(chatId);
    if (!room)
        return;
    HLClient::ChatNotice notice = client.nameNotice(208, chatId);
    ChatRooms::sendToMembers(*room, notice.cp932, &notice.utf8);
}

void handleJoinChat(HLClient& client, HLPacket& request) {
    ChatRooms& chats = client.server().chats();
    uint32_t chatId = intField(request, FieldChatId);
    ChatRoom* room = takeInvitation(client, chatId) ? chats.find(chatId) : nullptr;
    // Members are never invited, so the second test only guards the member list.
    if (!room || room->hasMember(client)) {
        client.sendError(107, request);
        return;
    }

    HLPacket reply = HLPacket::makeReply(request, 0);
    bool utf8 = client.takesUtf8();
    for (ChatMember* member : room->members) {
        std::string entry = utf8 ? member->userListEntryUtf8() : member->userListEntry();
        reply.addField(FieldUserListEntry, entry.size(), entry.data());
    }
    reply.addTextField(FieldChatSubject, utf8 ? cp932ForModern(room->subject) : room->subject);
    client.sendAsIs(reply);
    // A joiner cut off by its own reply has left already; it must not become a member.
    room = chats.find(chatId);
    if (!room || !client.isConnected())
        return;
    room->members.push_back(&client);

    const OnlineUser& user = client.user();
    auto joined = [&](const std::string& name) {
        HLPacket notice(TranChatUserJoined);
        notice.addIntField(FieldChatId, chatId, 4);
        notice.addIntField(FieldUserId, user.userId, 2);
        notice.addTextField(FieldUserName, name);
        notice.addIntField(FieldUserIcon, user.iconId, 2);
        notice.addIntField(FieldUserFlags, user.flags, 2);
        return notice;
    };
    HLPacket utf8Joined = joined(client.displayNameUtf8());
    ChatRooms::sendToMembers(*room, joined(client.displayName()), &utf8Joined);
}

void handleLeaveChat(HLClient& client, HLPacket& request) {
    ChatRooms& chats = client.server().chats();
    ChatRoom* room = chats.find(intField(request, FieldChatId));
    if (room && room->hasMember(client))
        chats.leave(*room, client);
}

void handleSetChatSubject(HLClient& client, HLPacket& request) {
    // The notice repeats the request's own chat id and subject fields, in their order; of a
    // repeated field the last counts, as everywhere.
    std::optional<size_t> idAt;
    std::optional<size_t> subjectAt;
    for (size_t i = 0; i < request.fieldCount(); ++i) {
        uint16_t id = request.field(i).id();
        if (id == FieldChatId)
            idAt = i;
        else if (id == FieldChatSubject)
            subjectAt = i;
    }
    std::optional<size_t> first = idAt;
    std::optional<size_t> second = subjectAt;
    if (first && second && *second < *first)
        std::swap(first, second);
    HLClient::ClientText subject;
    if (subjectAt)
        subject = client.readText(request.field(*subjectAt).fieldText(), kMaxFieldBytes);
    HLPacket changed(TranChatSubjectChanged);
    HLPacket utf8Changed(TranChatSubjectChanged);
    for (const auto& at : {first, second}) {
        if (!at)
            continue;
        if (at == subjectAt) {
            changed.addTextField(FieldChatSubject, subject.cp932);
            utf8Changed.addTextField(FieldChatSubject, subject.utf8);
        } else {
            changed.addFieldCopy(request.field(*at));
            utf8Changed.addFieldCopy(request.field(*at));
        }
    }

    uint32_t chatId = idAt ? request.field(*idAt).fieldInt() : 0;
    HLServer& server = client.server();
    if (!ChatRooms::namesRoom(chatId)) {
        server.chatSubject() = std::move(subject.cp932);
        server.sendToAll(changed, utf8Changed);
        return;
    }
    ChatRoom* room = server.chats().find(chatId);
    if (!room || !room->hasMember(client))
        return;
    room->subject = std::move(subject.cp932);
    ChatRooms::sendToMembers(*room, changed, &utf8Changed);
}
