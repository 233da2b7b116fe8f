#include "server/HLClient.h"

#include "files/SizeText.h"
#include "net/AsyncDNS.h"
#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "protocol/TextFields.h"
#include "server/HLServer.h"
#include "server/handlers/AccountAdmin.h"
#include "server/handlers/Bans.h"
#include "server/handlers/ChatHandlers.h"
#include "server/handlers/FileHandlers.h"
#include "server/handlers/LoginHandlers.h"
#include "server/handlers/MessageHandlers.h"
#include "server/handlers/NewsHandlers.h"
#include "server/handlers/ThreadedNewsHandlers.h"
#include "server/handlers/TransferHandlers.h"
#include "storage/TextFile.h"

#include <array>
#include <atomic>

namespace {

using Handler = void (*)(HLClient& client, HLPacket& transaction);

void handleKeepAlive(HLClient& client, HLPacket& transaction) {
    client.sendEmptyReply(transaction);
}

constexpr size_t kMaxTransactionId = 500;

// The answers a modern client gets where the old protocol sends nothing. ASCII: those clients
// do not read the server's own character set.
constexpr std::string_view kNotSupported = "Not supported";
constexpr std::string_view kNotAllowed = "You are not allowed to do that.";

// Requests that by the protocol get no reply.
bool expectsReply(uint32_t id) {
    switch (id) {
    case TranChatSend:
    case TranInviteToChat:
    case TranRejectChatInvite:
    case TranLeaveChat:
    case TranSetChatSubject:
    case TranSetUserInfo:
        return false;
    default:
        // Replies and server-started ids never come as requests from a well-behaved client;
        // anything else does expect an answer.
        return id < 0x10000;
    }
}

// Requests a modern client sends in bursts while it browses (folders, the news tree and its
// articles): not counted by the flood rule.
bool isListingRequest(uint32_t id) {
    return id == TranGetFileList || id == TranGetUserList || id == TranGetUserInfo ||
           id == TranKeepAlive || id == TranGetNewsCategories || id == TranGetNewsArticles ||
           id == TranGetNewsArticle;
}

// The dispatch table: transaction id to the handler of the subsystem that owns it. Ids without
// an entry are dropped without a reply.
constexpr std::array<Handler, kMaxTransactionId + 1> makeDispatchTable() {
    std::array<Handler, kMaxTransactionId + 1> table{};
    table[TranGetNews] = &handleGetNews;
    table[TranPostNews] = &handlePostNews;
    table[TranChatSend] = &handleChatSend;
    table[TranGetFileList] = &handleGetFileList;
    table[TranDeleteFile] = &handleDeleteFile;
    table[TranNewFolder] = &handleNewFolder;
    table[TranGetFileInfo] = &handleGetFileInfo;
    table[TranSetFileInfo] = &handleSetFileInfo;
    table[TranMoveFile] = &handleMoveFile;
    table[TranMakeFileAlias] = &handleMakeFileAlias;
    table[TranDownloadFile] = &handleDownloadFile;
    table[TranUploadFile] = &handleUploadFile;
    table[TranDownloadFolder] = &handleDownloadFolder;
    table[TranDownloadBanner] = &handleDownloadBanner;
    table[TranUploadFolder] = &handleUploadFolder;
    table[TranLogin] = &handleLogin;
    table[TranSendMessage] = &handleSendMessage;
    table[TranDisconnectUser] = &handleDisconnectUser;
    table[TranInviteNewChat] = &handleInviteNewChat;
    table[TranInviteToChat] = &handleInviteToChat;
    table[TranRejectChatInvite] = &handleRejectChatInvite;
    table[TranJoinChat] = &handleJoinChat;
    table[TranLeaveChat] = &handleLeaveChat;
    table[TranSetChatSubject] = &handleSetChatSubject;
    table[TranGetUserList] = &handleGetUserList;
    table[TranGetUserInfo] = &handleGetUserInfo;
    table[TranSetUserInfo] = &handleSetUserInfo;
    table[TranListAccounts] = &handleListAccounts;
    table[TranUpdateAccounts] = &handleUpdateAccounts;
    table[TranNewAccount] = &handleNewAccount;
    table[TranDeleteAccount] = &handleDeleteAccount;
    table[TranGetAccount] = &handleGetAccount;
    table[TranSetAccount] = &handleSetAccount;
    table[TranBroadcast] = &handleBroadcast;
    table[TranGetNewsCategories] = &handleGetNewsCategories;
    table[TranGetNewsArticles] = &handleGetNewsArticles;
    table[TranGetNewsArticle] = &handleGetNewsArticle;
    table[TranPostNewsArticle] = &handlePostNewsArticle;
    table[TranDeleteNewsArticle] = &handleDeleteNewsArticle;
    table[TranNewNewsBundle] = &handleNewNewsBundle;
    table[TranNewNewsCategory] = &handleNewNewsCategory;
    table[TranDeleteNewsItem] = &handleDeleteNewsItem;
    table[TranKeepAlive] = &handleKeepAlive;
    table[TranAgreed] = &handleAgreed;
    return table;
}

constexpr auto kDispatchTable = makeDispatchTable();

Handler handlerFor(uint32_t typeWord) {
    // Flags or a reply byte make the type word miss every entry.
    return typeWord <= kMaxTransactionId ? kDispatchTable[typeWord] : nullptr;
}

// Connection serials, process-wide: 0 names no connection.
std::atomic<uint64_t> gNextSerial{1};

} // namespace

HLClient::HLClient(HLServer& server, std::unique_ptr<HLSocket> socket, time_t now)
    : mServer(server), mSerial(gNextSerial.fetch_add(1)), mSocket(std::move(socket)),
      mLastTransactionTime(now) {
    mSocket->setCallback(this);
    mUser.userId = mServer.nextUserId();
    mUser.lastActivityTime = now;
}

HLClient::~HLClient() {
    // Run while this object is still whole; the base would run it only after our members died.
    cancelLookups(this);
    if (mSocket)
        mSocket->setCallback(nullptr);
}

void HLClient::onTransaction(HLPacket& transaction) {
    std::scoped_lock lock(mServer.serverLock());
    time_t now = std::time(nullptr);
    uint32_t id = transaction.typeWord();
    // A modern client walks folders and refreshes its lists in bursts; those are no flood.
    if (!(mModern && isListingRequest(id))) {
        if (now - mLastTransactionTime >= 2)
            mFloodCount = 0;
        else if (mFloodCount < UINT8_MAX)
            ++mFloodCount;
    }

    uint32_t floodCount = mServer.config().floodCount;
    if (floodCount != 0 && !mUser.has(CannotBeDisconnected) && mFloodCount >= floodCount) {
        floodDisconnect(204);
        return;
    }

    // A modern client's keep-alive comes by itself, not from the user: the away state stays.
    bool byUser = !(mModern && id == TranKeepAlive);
    if (!mUser.listed()) {
        mUser.lastActivityTime = now;
    } else if (byUser && id != TranGetUserList && id != TranGetUserInfo) {
        mUser.lastActivityTime = now;
        if (mUser.flags & Away) {
            mUser.flags &= static_cast<uint16_t>(~Away);
            if (id != TranSetUserInfo)
                announceChange();
        }
    }

    if (mModern && expectsReply(id)) {
        mAwaitingReply = true;
        mAwaitedTask = transaction.taskNumber();
        mReplied = false;
        mReplyDeferred = false;
        dispatch(transaction);
        // A request the handler refused in silence, or that nothing handles, still gets its
        // answer: such a client waits for one.
        if (!mReplied && !mReplyDeferred && isConnected()) {
            // Such clients show an alert for an error with a text; a missing banner is none.
            if (id == TranDownloadBanner)
                send(HLPacket::makeReply(transaction, 1));
            else
                sendErrorText(handlerFor(id) ? kNotAllowed : kNotSupported, transaction);
        }
        mAwaitingReply = false;
    } else {
        dispatch(transaction);
    }
    mLastTransactionTime = now;
}

void HLClient::setModern(bool modern) {
    mModern = modern;
    if (modern && mSocket) {
        mSocket->numberTasksFrom(1);
        mSocket->setMaxDataSize(mServer.config().maxModernTransaction);
    }
}

void HLClient::dispatch(HLPacket& transaction) {
    uint32_t id = transaction.typeWord();
    // A modern client is answered from its login on, before it is listed.
    if (mUser.listed() || (mModern && mUser.loggedIn)) {
        if (id == TranLogin)
            return;
        if ((id == TranChatSend || id == TranSetChatSubject) && !mUser.has(SendChat))
            return;
    } else {
        bool admitted = (id == TranLogin && !mUser.loggedIn) || id == TranGetUserList ||
                        (id == TranSetUserInfo && mUser.loggedIn);
        if (!admitted)
            return;
    }
    if (Handler handler = handlerFor(id))
        handler(*this, transaction);
}

void HLClient::onConnectionClosed() {
    std::scoped_lock lock(mServer.serverLock());
    mServer.noteClosedClient();
    std::string address = addressText();
    std::string name = displayName();
    const std::string& login = mUser.account.login;
    if (mSocket && mSocket->sendQueueOverflowed())
        logServer("info", {address, login, name, "cut off: unsent output passed max_send_queue"});
    logServer("logout", {address, login, name});
    mServer.chats().leaveAll(*this);
    mServer.commandRunner().clientLeft(mSerial);
    if (!mUser.loggedIn)
        return;
    mUser.loggedIn = false;
    mServer.transfers().dropUserTransfers(mUser.userId);
    if (mUser.loginTime != 0) {
        HLPacket left(TranUserLeft);
        left.addIntField(FieldUserId, mUser.userId, 2);
        mServer.sendToAll(left);
    }
}

// Runs on the lookup thread: the name and the ban check are shared state under the server lock,
// and closeConnection hands the close itself to the loop thread.
void HLClient::addressResolved(const std::string& address, const std::string& hostName) {
    (void)address;
    std::scoped_lock lock(mServer.serverLock());
    mHostName = hostName;
    // An address without a name is matched as the empty text.
    if (isConnected() && mServer.banList().matches(hostName)) {
        std::string name = displayName();
        logServer("BAN", {addressText(), mUser.account.login, name, "UserSetting"});
        closeConnection();
    }
}

std::string HLClient::displayName() const {
    const std::string& chosen = mUser.has(AnyName) ? mUser.nickname : mUser.account.name;
    return chosen.empty() ? std::string("unnamed") : chosen;
}

bool HLClient::mayPostNews() const {
    return mUser.has(PostNews);
}

void OnlineUser::setOptions(uint16_t value) noexcept {
    options = value;
    flags &= static_cast<uint16_t>(~(RefusesMessages | RefusesChat));
    if (options & RefuseMessages)
        flags |= RefusesMessages;
    if (options & RefuseChat)
        flags |= RefusesChat;
}

namespace {

// The data of a FieldUserListEntry.
std::string makeUserListEntry(const OnlineUser& user, const std::string& name) {
    std::string entry;
    entry.reserve(10 + name.size());
    auto put16 = [&](uint16_t v) {
        entry.push_back(static_cast<char>(v >> 8));
        entry.push_back(static_cast<char>(v & 0xFF));
    };
    put16(user.userId);
    put16(user.iconId);
    put16(user.flags);
    put16(static_cast<uint16_t>(name.size()));
    entry += name;
    entry.append(2, '\0');
    return entry;
}

constexpr size_t kMaxNicknameBytes = 31;

} // namespace

std::string HLClient::displayNameUtf8() const {
    if (mUser.has(AnyName) && !mUser.nicknameUtf8.empty())
        return mUser.nicknameUtf8;
    return cp932ForModern(displayName(), kMaxNameBytes);
}

std::string HLClient::userListEntry() const {
    return makeUserListEntry(mUser, displayName());
}

std::string HLClient::userListEntryUtf8() const {
    return makeUserListEntry(mUser, displayNameUtf8());
}

void HLClient::setNickname(std::string_view sent, bool takesUtf8) {
    auto withoutLineBreaks = [](std::string name) {
        std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
        return name;
    };
    if (!takesUtf8) {
        mUser.nickname = withoutLineBreaks(std::string(sent.substr(0, kMaxNicknameBytes)));
        mUser.nicknameUtf8.clear();
        return;
    }
    std::string utf8 = withoutLineBreaks(modernTextToUtf8(sent));
    // Every character takes at least one byte in CP932, and at most four in UTF-8: what lies
    // past that many bytes never fits, and the cut below stays a few steps on a short text.
    utf8.resize(cutAtCharacter(utf8, 4 * kMaxNicknameBytes).size());
    std::string cp932 = toCP932Lossy(utf8);
    // Whole characters come off the end until the old clients' form fits.
    while (cp932.size() > kMaxNicknameBytes) {
        utf8.resize(cutAtCharacter(utf8, utf8.size() - 1).size());
        cp932 = toCP932Lossy(utf8);
    }
    mUser.nickname = std::move(cp932);
    mUser.nicknameUtf8 = std::move(utf8);
}

bool HLClient::takesUtf8() const {
    return mModern && mServer.config().modernTextUtf8;
}

HLClient::ClientText HLClient::readText(std::string_view bytes, size_t maxBytes) const {
    ClientText text;
    if (!takesUtf8()) {
        text.cp932 = bytes.substr(0, maxBytes);
        text.utf8 = cp932ForModern(text.cp932);
        return text;
    }
    text.utf8 = toCarriageReturns(modernTextToUtf8(bytes));
    text.utf8.resize(cutAtCharacter(text.utf8, maxBytes).size());
    // Never longer than the UTF-8 form: no character takes more bytes in CP932.
    text.cp932 = toCP932Lossy(text.utf8);
    return text;
}

NameForm HLClient::nameForm() const {
    return takesUtf8() ? NameForm::Modern : NameForm::Stored;
}

ItemPath HLClient::storedPath(const ItemPath& sent, std::string* existing) const {
    if (!takesUtf8())
        return sent;
    return storedItemPath(mUser.account.filesFolder, sent, existing);
}

std::string HLClient::storedNewName(std::string_view sent) const {
    return takesUtf8() ? storedName(sent) : std::string(sent);
}

std::string HLClient::addressText() const {
    return mSocket ? std::string(mSocket->peerAddressText()) : std::string("remote");
}

LogSubject HLClient::logSubject(std::string& address, std::string& name) const {
    address = addressText();
    name = displayName();
    return LogSubject{address, mUser.account.login, name};
}

void HLClient::send(const HLPacket& transaction) {
    if (takesUtf8())
        sendAsIs(utf8Copy(transaction));
    else
        sendAsIs(transaction);
}

void HLClient::sendText(const HLPacket& reply) {
    if (takesUtf8())
        sendAsIs(utf8Copy(reply, DataField::Text));
    else
        sendAsIs(reply);
}

void HLClient::sendAsIs(const HLPacket& transaction) {
    if (mAwaitingReply && transaction.typeWord() == kReplyTypeWord &&
        transaction.taskNumber() == mAwaitedTask) {
        if (mReplied)
            return; // one answer per request
        mReplied = true;
    }
    if (mSocket)
        mSocket->send(transaction);
}

void HLClient::sendErrorText(std::string_view text, const HLPacket& request) {
    HLPacket reply = HLPacket::makeReply(request, 1);
    reply.addTextField(FieldErrorText, text);
    send(reply);
}

void HLClient::sendError(int textId, const HLPacket& request) {
    sendErrorText(MessageTable::text(textId), request);
}

void HLClient::sendEmptyReply(const HLPacket& request) {
    send(HLPacket::makeReply(request, 0));
}

void HLClient::sendAccess(bool extra) {
    AccessBits bits = mUser.account.access;
    bits.set(GetClientInfo);
    if (extra)
        for (unsigned bit : {3u, 4u, 5u, 6u, 7u, 8u, 28u, 29u, 31u})
            bits.set(bit);
    HLPacket access(TranUserAccess);
    access.addIntField(FieldUserId, mUser.userId, 2);
    access.addField(FieldUserAccess, AccessBits::kSize, bits.bytes());
    send(access);
}

HLPacket HLClient::userChanged(const HLObjectList* leading, bool utf8) const {
    HLPacket changed(TranUserChanged);
    if (leading)
        for (HLField field : *leading)
            changed.addFieldCopy(field);
    changed.addTextField(FieldUserName, utf8 ? displayNameUtf8() : displayName());
    changed.addIntField(FieldUserId, mUser.userId, 2);
    changed.addIntField(FieldUserIcon, mUser.iconId, 2);
    changed.addIntField(FieldUserFlags, mUser.flags, 2);
    return changed;
}

void HLClient::announceChange() {
    mServer.sendToAll(userChanged(), userChanged(nullptr, true));
}

HLPacket HLClient::answerFor(uint16_t option, const ClientText& text, bool utf8) const {
    HLPacket answer(TranServerMessage);
    answer.addIntField(FieldUserId, mUser.userId, 2);
    answer.addTextField(FieldUserName, utf8 ? displayNameUtf8() : displayName());
    answer.addIntField(FieldOptions, option, 2);
    answer.addTextField(FieldData, utf8 ? text.utf8 : text.cp932);
    return answer;
}

HLClient::ClientText HLClient::nameWith(std::string_view cp932Suffix,
                                        std::string_view utf8Suffix) const {
    return {displayName() + std::string(cp932Suffix), displayNameUtf8() + std::string(utf8Suffix)};
}

HLClient::ChatNotice HLClient::nameNotice(int textId, uint32_t chatId,
                                          std::string_view tail) const {
    ClientText text = nameWith(MessageTable::text(textId) + std::string(tail),
                               MessageTable::utf8(textId) + std::string(tail));
    ChatNotice notice{HLPacket(TranChatMessage), HLPacket(TranChatMessage)};
    if (chatId != 0) {
        notice.cp932.addIntField(FieldChatId, chatId, 4);
        notice.utf8.addIntField(FieldChatId, chatId, 4);
    }
    notice.cp932.addTextField(FieldData, wrapNotice(text.cp932));
    notice.utf8.addTextField(FieldData, wrapNotice(text.utf8));
    return notice;
}

void HLClient::passOn(const HLField& field, HLObjectList& out, bool utf8) const {
    switch (field.id()) {
    case FieldData:
    case FieldQuotedMessage:
    case FieldAutomaticResponse: {
        ClientText text = readText(field.fieldText(), kMaxFieldBytes);
        out.addTextField(field.id(), utf8 ? text.utf8 : text.cp932);
        break;
    }
    default:
        out.addFieldCopy(field);
        break;
    }
}

void HLClient::closeConnection() {
    if (!mServer.eventLoop().isLoopThread()) {
        // Lookups, transfers and the web thread get here: the socket is the loop's to close.
        mServer.postToClient(mSerial, [](HLClient& client) { client.closeConnection(); });
        return;
    }
    if (mSocket && mSocket->isConnected())
        mSocket->close();
    mServer.noteClosedClient();
}

void HLClient::floodDisconnect(int textId) {
    mServer.recordKick(*this);
    if (!isConnected())
        return;
    closeConnection();
    ChatNotice notice = nameNotice(textId);
    mServer.sendToAllExcept(notice.cp932, this, nullptr, &notice.utf8);
}

void HLClient::enforceGreeting() {
    if (!mServer.config().greetingCheck || mUser.greeted)
        return;
    mServer.recordKick(*this);
    HLPacket message(TranServerMessage);
    message.addTextField(FieldData, MessageTable::text(201));
    send(message);
    std::string name = displayName();
    logServer("Kick", {addressText(), mUser.account.login, name, "chat is not done"});
    closeConnection();
    ChatNotice notice = nameNotice(200);
    mServer.sendToAll(notice.cp932, notice.utf8);
}

std::string HLClient::userInfoText(const std::string& address, bool detailed) const {
    // The text has always fitted a 1024-byte buffer; longer fields are cut, not grown.
    constexpr size_t kMaxText = 1023;
    time_t now = std::time(nullptr);
    auto since = [now](time_t then) {
        return durationText(now > then ? static_cast<uint32_t>(now - then) : 0);
    };
    // Names end at a NUL byte here, as the text's C format reads them.
    std::string text = "    User: ";
    text += untilNul(mUser.nickname);
    text += "\r      ID: " + std::to_string(mUser.userId);
    if (detailed) {
        text += "\r   Login: ";
        text += untilNul(mUser.account.login);
        text += "\r Address: " + address;
    }
    text += "\r  Online: " + since(mUser.loginTime);
    if (text.size() > kMaxText)
        text.resize(kMaxText);
    if (mUser.flags & Away)
        text += "\r    Idle: " + since(mUser.lastActivityTime);
    return text;
}
