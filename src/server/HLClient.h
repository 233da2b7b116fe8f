#pragma once

#include "accounts/Account.h"
#include "chat/AutoReplyMemory.h"
#include "chat/ChatMember.h"
#include "commands/CommandProcessor.h"
#include "files/FileTree.h"
#include "net/AsyncDNSCallback.h"
#include "protocol/Capabilities.h"
#include "protocol/HLSocket.h"
#include "protocol/ItemNames.h"
#include "storage/Log.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class HLServer;

// Bits of FieldUserFlags.
enum UserFlags : uint16_t {
    Away = 0x0001,
    Admin = 0x0002,
    RefusesMessages = 0x0004,
    RefusesChat = 0x0008,
};

// Bits of the options a modern client sets (FieldOptions of TranAgreed and TranSetUserInfo);
// the same values go into FieldOptions of the notices that answer for the user.
enum UserOptions : uint16_t {
    RefuseMessages = 1,
    RefuseChat = 2,
    AutomaticResponse = 4,
};

// The online state of the user behind one connection.
struct OnlineUser {
    Account account;      // empty with login "guest" until authentication fills it
    std::string nickname; // at most 31 bytes, without CR or LF
    // The nickname as a modern client taking UTF-8 typed it; empty for other clients, whose
    // nickname is converted when a modern client is shown it.
    std::string nicknameUtf8;
    uint16_t userId = 0;
    uint16_t iconId = 0;
    uint16_t flags = 0; // UserFlags
    bool loggedIn = false;
    bool greeted = false;         // has sent a chat line
    uint16_t options = 0;         // UserOptions; only modern clients set them
    std::string autoResponse;     // the automatic response text, sent while the option is on
    std::string autoResponseUtf8; // the same for receivers that take UTF-8
    AutoReplyMemory autoReplies;  // the senders the automatic response went to lately
    time_t loginTime = 0;         // 0 until listed
    time_t lastActivityTime = 0;

    // Listed users receive broadcasts and appear in the user list.
    bool listed() const noexcept { return loggedIn && loginTime != 0; }
    bool has(unsigned accessBit) const noexcept { return account.access.has(accessBit); }
    // Keeps the options and shows the two refusals among the flags.
    void setOptions(uint16_t value) noexcept;
};

// The session of one Hotline connection: it owns the connection, receives every inbound
// transaction, applies the flood and activity rules and hands the transaction to its handler.
// Everything here runs under the server lock, and on the loop thread unless it says otherwise;
// another thread reaches a client through HLServer::postToClient with its serial.
class HLClient : public HLSocketCallback, public AsyncDNSCallback, public ChatMember {
public:
    // Takes the connection, becomes its callback, takes a user id and starts the clocks.
    HLClient(HLServer& server, std::unique_ptr<HLSocket> socket, time_t now);
    ~HLClient() override;
    HLClient(const HLClient&) = delete;
    HLClient& operator=(const HLClient&) = delete;

    void onTransaction(HLPacket& transaction) override;
    void onConnectionClosed() override;
    void addressResolved(const std::string& addressText, const std::string& hostName) override;

    // The dispatch gate and table.
    void dispatch(HLPacket& transaction);

    // The name other users see: the nickname with the any-name privilege, else the account
    // name; "unnamed" when that is empty.
    std::string displayName() const override;
    // The same name in UTF-8, as a modern client gets it: what its owner typed, when that was
    // a modern client.
    std::string displayNameUtf8() const override;
    // The data of this user's FieldUserListEntry.
    std::string userListEntry() const override;
    std::string userListEntryUtf8() const override;
    // Sets the nickname from the bytes of a name field, without line breaks: as they are (cut
    // at 31 bytes) unless utf8; with utf8 (the client takes UTF-8), read as such a client
    // writes text and kept in both forms, the CP932 one no longer than 31 bytes and neither
    // cut inside a character.
    void setNickname(std::string_view sent, bool utf8);
    // The peer's dotted address, or "remote" when the connection is gone.
    std::string addressText() const;
    // The user information text: brief, or detailed with login and address; the idle line
    // follows when the user is away.
    std::string userInfoText(const std::string& addressText, bool detailed) const;
    // How log entries name this user.
    LogSubject logSubject(std::string& address, std::string& name) const;

    // Sends a transaction built from the server's CP932 texts: a client that takes UTF-8
    // gets its texts converted (see utf8Copy).
    void send(const HLPacket& transaction) override;
    // Sends a reply whose field 101 is a text, as send does.
    void sendText(const HLPacket& reply);
    // Sends a transaction already in the form this client takes.
    void sendAsIs(const HLPacket& transaction) override;
    // Whether this client gets and sends its texts in UTF-8: a modern client with modern_text
    // utf-8. Everything else sends and gets the CP932 bytes.
    bool takesUtf8() const override;
    // Text this client sent, in both forms the server keeps (see ClientText).
    struct ClientText {
        std::string cp932; // what old clients get, and the commands and the board read
        std::string utf8;  // what clients that take UTF-8 get
    };
    // Reads bytes from this client, cut to maxBytes (at a character). For a client that takes
    // UTF-8: UTF-8 when valid, else MacRoman, line feeds turned to CR, with "?" in the CP932
    // form for what CP932 cannot hold. For the others: the bytes as they are.
    ClientText readText(std::string_view bytes, size_t maxBytes) const;
    // How this client sees item names: in their modern form when it takes UTF-8.
    NameForm nameForm() const;
    // A folder path this client sent, and the name of an item that must exist in it when
    // existing is given, in stored names: storedItemPath below the account's files root for a
    // client that takes UTF-8, as sent for the others.
    ItemPath storedPath(const ItemPath& sent, std::string* existing = nullptr) const;
    // The stored name of a new item this client names sent (storedName when it takes UTF-8).
    std::string storedNewName(std::string_view sent) const;
    // An error reply (code 1) to request carrying the message-table text textId.
    void sendError(int textId, const HLPacket& request);
    // An error reply carrying a literal text.
    void sendErrorText(std::string_view text, const HLPacket& request);
    // A success reply to request without fields.
    void sendEmptyReply(const HLPacket& request);
    // TranUserAccess with the account's bits, bit 24 always set, and more bits when extra.
    void sendAccess(bool extra);
    // TranUserChanged for this user: the leading fields (when given), then display name, user
    // id, icon and flags.
    HLPacket userChanged(const HLObjectList* leading = nullptr, bool utf8 = false) const;
    // userChanged() to every listed client.
    void announceChange();
    // A TranServerMessage that answers for this user to a sender: user id, name, the option
    // value it answers with, text; in UTF-8 when utf8 (send it as it is). Clients show it as a
    // private message from this user.
    HLPacket answerFor(uint16_t option, const ClientText& text, bool utf8) const;
    // This user's name followed by suffix, in both forms.
    ClientText nameWith(std::string_view cp932Suffix, std::string_view utf8Suffix) const;
    // A chat notice in both forms.
    struct ChatNotice {
        HLPacket cp932;
        HLPacket utf8;
    };
    // The chat notice of text textId about this user: its name, the text and tail, wrapped;
    // in a private room when chatId is not 0.
    ChatNotice nameNotice(int textId, uint32_t chatId = 0, std::string_view tail = {}) const;
    // A field this client sent, added to out for a receiver that takes UTF-8 (utf8) or not:
    // a text (message, quote, automatic response) read as readText does, in the receiver's
    // form; any other field as it came.
    void passOn(const HLField& field, HLObjectList& out, bool utf8) const;

    // Asks the connection to close; the server's sweep destroys this object later. On another
    // thread (holding the server lock) the close is handed to the loop thread, which owns the
    // socket: the connection stays open until the loop gets to it.
    void closeConnection();
    // Kick for flooding: recorded, closed, announced to the others with text textId.
    void floodDisconnect(int textId);
    // The greeting rule of file listings.
    void enforceGreeting();

    HLServer& server() noexcept { return mServer; }
    // Names this connection for the life of the process: serials are never reused and grow in
    // creation order.
    uint64_t serial() const noexcept { return mSerial; }
    HLSocket* socket() noexcept { return mSocket.get(); }
    const HLSocket* socket() const noexcept { return mSocket.get(); }
    bool isConnected() const noexcept { return mSocket && mSocket->isConnected(); }
    OnlineUser& user() noexcept { return mUser; }
    const OnlineUser& user() const noexcept { return mUser; }
    const std::string& hostName() const noexcept { return mHostName; }
    // A client of 1.5 or later (or every client, as modern_clients says), decided at login:
    // every request of it that expects a reply gets exactly one.
    bool isModern() const noexcept { return mModern; }
    // Also lets a modern client send transactions up to max_modern_transaction bytes.
    void setModern(bool modern);
    // The capability bits granted at login (CapabilityBit); 0 for clients that offered none.
    uint64_t capabilities() const noexcept { return mCapabilities; }
    void setCapabilities(uint64_t bits) noexcept { mCapabilities = bits; }
    // Granted large files: 64-bit sizes beside the 32-bit ones, files of 4 GiB and more.
    bool largeFiles() const noexcept { return (mCapabilities & CapabilityLargeFiles) != 0; }
    // The handler answers this request later (from a worker, through the loop): no fallback
    // reply is sent for it now.
    void replyLater() noexcept { mReplyDeferred = true; }
    // Folder listings of this client being read on a worker now.
    unsigned& pendingListings() noexcept { return mPendingListings; }
    // News requests of this client waiting for or running on the news thread.
    unsigned& pendingNewsRequests() noexcept { return mPendingNewsRequests; }
    uint16_t clientVersion() const noexcept { return mClientVersion; }
    void setClientVersion(uint16_t version) noexcept { mClientVersion = version; }
    time_t lastTransactionTime() const noexcept { return mLastTransactionTime; }
    // Chat ids of the private rooms this user was invited to and has neither joined nor
    // declined; never one twice.
    std::vector<uint32_t>& pendingInvitations() noexcept { return mPendingInvitations; }
    CommandProcessor& commands() noexcept { return mCommands; }

private:
    uint16_t chatUserId() const override { return mUser.userId; }
    bool mayPostNews() const override;

    HLServer& mServer;
    const uint64_t mSerial;
    std::unique_ptr<HLSocket> mSocket;
    std::string mHostName;
    uint16_t mClientVersion = 0;
    uint8_t mFloodCount = 0;
    bool mModern = false;
    uint64_t mCapabilities = 0;
    // The request being dispatched to a modern client, when it expects a reply: its task and
    // whether a reply has gone (a second one is dropped) or will go later.
    bool mAwaitingReply = false;
    uint32_t mAwaitedTask = 0;
    bool mReplied = false;
    bool mReplyDeferred = false;
    unsigned mPendingListings = 0;
    unsigned mPendingNewsRequests = 0;
    OnlineUser mUser;
    time_t mLastTransactionTime;
    std::vector<uint32_t> mPendingInvitations;
    CommandProcessor mCommands;
};
