#pragma once

#include <cstdint>
#include <string>

class HLPacket;

// What the chat rooms and the message board need of one user's session. The client session
// implements it; a room holds its members by this interface and never outlives their
// connections (see ChatRooms::leaveAll).
class ChatMember {
public:
    virtual ~ChatMember() = default;

    // The user id the other users know this member by.
    virtual uint16_t chatUserId() const = 0;
    // The name a post or a notice shows.
    virtual std::string displayName() const = 0;
    // The same name in UTF-8.
    virtual std::string displayNameUtf8() const = 0;
    // The data of this member's FieldUserListEntry, as a room's member list shows it.
    virtual std::string userListEntry() const = 0;
    // The same entry with the name in UTF-8.
    virtual std::string userListEntryUtf8() const = 0;
    // Whether the member's account may post to the message board.
    virtual bool mayPostNews() const = 0;
    // Queues transaction, built from the server's CP932 texts, for this member. A member whose
    // output overflows is closed at once and leaves its rooms before this returns.
    virtual void send(const HLPacket& transaction) = 0;
    // Whether the member takes its texts in UTF-8 rather than CP932.
    virtual bool takesUtf8() const = 0;
    // Queues a transaction already in the form the member takes (see takesUtf8); closes as
    // send does.
    virtual void sendAsIs(const HLPacket& transaction) = 0;
};
