#include "server/handlers/LoginHandlers.h"

#include "net/AsyncDNS.h"
#include "protocol/Capabilities.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/TextFields.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "server/handlers/Bans.h"
#include "storage/Log.h"
#include "storage/TextFile.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Names, logins and passwords longer than this are cut.
constexpr size_t kMaxNameLength = 31;
// What the login reply reports as the server's protocol version.
constexpr uint32_t kServerVersion = 123;
// Clients from 1.5.5 on send 151 and above (1.5 itself sends 15).
constexpr uint16_t kFirstModernVersion = 150;

std::string withoutLineBreaks(std::string name) {
    std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
    return name;
}

// Logins and passwords travel scrambled; the field is turned back in the request itself.
std::string unscrambledText(HLField field) {
    field.unscramble();
    return field.fieldText(kMaxNameLength);
}

void logConnection(const HLClient& client) {
    std::string address;
    std::string name;
    logConnect(client.logSubject(address, name));
}

// The agreement as clients show it: CR line ends. A missing file reads as empty.
std::string agreementText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return toCarriageReturns(bytes);
}

// Whether a logged-in administrator elsewhere already shows this name.
bool isAdministratorName(HLClient& client, const std::string& name) {
    HLServer& server = client.server();
    uint32_t address = client.socket() ? client.socket()->peerAddress() : 0;
    for (const auto& other : server.clients()) {
        const OnlineUser& user = other->user();
        if (!other->socket() || !user.loggedIn || user.userId == client.user().userId ||
            other->socket()->peerAddress() == address)
            continue;
        if ((user.flags & Admin) && other->displayName() == name)
            return true;
    }
    return false;
}

// Refuses a login attempt with text 102. Every refusal is logged (never with the password) and
// counted, so that an address guessing passwords is banned.
void refuseLogin(HLClient& client, const HLPacket& request, const std::string& login) {
    client.sendError(102, request);
    std::string address = client.addressText();
    logAccount(LogSubject{address, login, client.user().nickname}, "Login failed", login);
    client.server().recordLoginFailure(client);
}

// Whether a login of this version makes a modern connection, as modern_clients says.
bool speaksModern(const ServerConfig& config, uint16_t version) {
    return config.modernClients == 2 ||
           (config.modernClients == 1 && version >= kFirstModernVersion);
}

// Makes a logged-in user visible: the others get it in a TranUserChanged, the connect log
// notes it. Without a name the user stays out of the list until it sets one.
void listUser(HLClient& client) {
    OnlineUser& user = client.user();
    if (user.nickname.empty() || user.loginTime != 0)
        return;
    user.loginTime = std::time(nullptr);
    HLPacket utf8Changed = client.userChanged(nullptr, true);
    client.server().sendToAllExcept(client.userChanged(), &client, nullptr, &utf8Changed);
    logConnection(client);
}

// The rest of a modern client's login: the reply comes first (some clients take the next
// transaction for it), then the access bits, then the agreement or word that there is none.
// The user is listed at once when there is nothing to agree to, else by its answer (TranAgreed)
// or its first TranSetUserInfo, whichever comes first.
void logInModern(HLClient& client, const HLPacket& request, const std::string& agreement) {
    const ServerConfig& config = client.server().config();
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldVersion, config.modernVersion, 2);
    reply.addIntField(FieldBannerId, 0, 2);
    reply.addTextField(FieldServerName, config.name);
    if (auto offered = request.lastField(FieldCapabilities)) {
        client.setCapabilities(grantedCapabilities(offeredCapabilities(*offered)));
        reply.addIntField(FieldCapabilities, static_cast<uint32_t>(client.capabilities()), 2);
    }
    client.send(reply);
    if (agreement.empty())
        listUser(client);

    client.sendAccess(false);
    HLPacket show(TranShowAgreement);
    if (agreement.empty())
        show.addIntField(FieldNoAgreement, 1, 2);
    else
        show.addTextField(FieldData, agreement);
    // The client fetches the banner itself (TranDownloadBanner); this says what it will get.
    if (const std::optional<Banner>& banner = client.server().banner())
        show.addIntField(FieldBannerType, static_cast<uint16_t>(banner->type), 2);
    client.send(show);
}

} // namespace

void handleLogin(HLClient& client, HLPacket& request) {
    HLServer& server = client.server();
    const ServerConfig& config = server.config();
    OnlineUser& user = client.user();

    uint16_t version = 0;
    if (auto field = request.lastField(FieldVersion)) {
        version = static_cast<uint16_t>(field->fieldInt());
        client.setClientVersion(version);
    }
    const bool modern = speaksModern(config, version);
    // The name and icon stay with the connection even when the login is refused.
    if (auto field = request.lastField(FieldUserName))
        client.setNickname(field->fieldText(), modern && config.modernTextUtf8);
    if (auto field = request.lastField(FieldUserIcon))
        user.iconId = static_cast<uint16_t>(field->fieldInt());

    // No login at all means the guest account; an empty one needs a name or a version.
    Account account;
    if (auto field = request.lastField(FieldUserLogin)) {
        std::string login = unscrambledText(*field);
        if (login.empty() || login[0] == '\0') {
            if (user.nickname.empty() && version == 0) {
                refuseLogin(client, request, "");
                return;
            }
        } else {
            account.login = login;
            if (auto password = request.lastField(FieldUserPassword))
                account.password = unscrambledText(*password);
        }
    }
    // Each attempt starts from a fresh record, so a failed one leaves nothing behind.
    if (!server.dataBase().loadAccount(account, true)) {
        refuseLogin(client, request, account.login);
        return;
    }
    user.account = account;

    lookupAddress(client.addressText(), &client);

    if (account.login == "guest" && user.nickname.find("@ hgrab") != std::string::npos) {
        banClient(client, "being a leech", 0);
        return;
    }
    if (account.login == "guest" && client.server().config().socksDetect != 0)
        client.server().probeSocks(client);
    // A name chosen in the login is checked like one set later: a guest listed under an
    // administrator's name would otherwise bypass the rule.
    if (account.login == "guest" && !user.nickname.empty() &&
        isAdministratorName(client, user.nickname)) {
        banClient(client, "stealing an admin's name", 0);
        return;
    }

    if (account.access.has(DisconnectUser))
        user.flags |= Admin;
    user.loggedIn = true;
    std::string agreement =
        account.access.has(NoAgreement) ? std::string() : agreementText(config.agreePath);
    // Decided before anything is sent to this connection: its first server-started
    // transaction already follows the mode.
    client.setModern(modern);
    if (client.isModern()) {
        logInModern(client, request, agreement);
    } else {
        listUser(client);
        HLPacket reply = HLPacket::makeReply(request, 0);
        reply.addTextField(FieldServerName, config.name);
        reply.addIntField(FieldVersion, kServerVersion, 4);
        client.send(reply);
        if (!agreement.empty()) {
            HLPacket show(TranShowAgreement);
            show.addTextField(FieldData, agreement);
            client.send(show);
        }
        client.sendAccess(false);
    }

    if (config.loginPmCheck && (!config.guestPmCheck || account.login == "guest")) {
        HLPacket message(TranServerMessage);
        message.addTextField(FieldData, toCarriageReturns(config.loginMessage));
        client.send(message);
    }
}

void handleSetUserInfo(HLClient& client, HLPacket& request) {
    OnlineUser& user = client.user();

    std::optional<std::string> sentName;
    uint16_t icon = user.iconId;
    // The client's own fields (options, automatic reply) for the others, in both forms.
    HLObjectList passedOn;
    HLObjectList utf8PassedOn;
    for (HLField field : request) {
        if (field.id() == FieldUserName) {
            sentName = field.fieldText();
        } else if (field.id() == FieldUserIcon) {
            icon = static_cast<uint16_t>(field.fieldInt());
        } else if (field.id() != FieldUserId && field.id() != FieldUserFlags) {
            client.passOn(field, passedOn, false);
            client.passOn(field, utf8PassedOn, true);
        }
    }
    // Compared as it will be shown, so a line break cannot slip an administrator's name past.
    std::string nicknameBefore = user.nickname;
    std::string nicknameUtf8Before = user.nicknameUtf8;
    if (sentName)
        client.setNickname(*sentName, client.takesUtf8());
    else
        user.nickname = withoutLineBreaks(client.displayName());

    if (user.account.login == "guest" && isAdministratorName(client, user.nickname)) {
        user.nickname = std::move(nicknameBefore);
        user.nicknameUtf8 = std::move(nicknameUtf8Before);
        banClient(client, "stealing an admin's name", 0);
        return;
    }

    // Old clients refuse on their own; their options stay none, as do their flags.
    if (client.isModern()) {
        if (auto field = request.lastField(FieldOptions))
            user.setOptions(static_cast<uint16_t>(field->fieldInt()));
        if (auto field = request.lastField(FieldAutomaticResponse)) {
            HLClient::ClientText response = client.readText(field->fieldText(), kMaxFieldBytes);
            user.autoResponse = std::move(response.cp932);
            user.autoResponseUtf8 = std::move(response.utf8);
        }
    }
    user.iconId = icon;
    if (user.loginTime == 0) {
        user.loginTime = std::time(nullptr);
        logConnection(client);
    }

    client.server().sendToAll(client.userChanged(&passedOn),
                              client.userChanged(&utf8PassedOn, true));
}

void handleAgreed(HLClient& client, HLPacket& request) {
    // Old clients get no answer to their agreement, as they expect none.
    if (!client.isModern())
        return;
    // Name and icon as a change of the user information: the same checks, the listing.
    handleSetUserInfo(client, request);
    if (client.isConnected())
        client.sendEmptyReply(request);
}

void handleGetUserList(HLClient& client, HLPacket& request) {
    HLServer& server = client.server();
    HLPacket reply = HLPacket::makeReply(request, 0);
    bool utf8 = client.takesUtf8();
    for (const auto& other : server.clients()) {
        if (!other->user().listed())
            continue;
        std::string entry = utf8 ? other->userListEntryUtf8() : other->userListEntry();
        reply.addField(FieldUserListEntry, entry.size(), entry.data());
    }
    reply.addTextField(FieldChatSubject,
                       utf8 ? cp932ForModern(server.chatSubject()) : server.chatSubject());
    client.sendAsIs(reply);
}

void handleGetUserInfo(HLClient& client, HLPacket& request) {
    uint32_t userId = 0;
    if (auto field = request.lastField(FieldUserId))
        userId = field->fieldInt();
    HLClient* target = client.server().findUser(userId);
    if (!target) {
        client.sendError(103, request);
        return;
    }

    bool detailed = client.user().has(GetClientInfo) || target == &client;
    std::string text = target->userInfoText(target->addressText(), detailed);
    if (detailed) {
        if (!target->hostName().empty())
            text += "\rHostname: " + target->hostName();
        if (target->clientVersion() != 0)
            text += "\r Version: " + std::to_string(target->clientVersion());
        else
            text += "\r Version: None sent";
        const TransferCoordinator& transfers = client.server().transfers();
        uint16_t id = target->user().userId;
        text += "\r__________ Downloads ___________\r\r";
        text += transfers.userDownloadsText(id);
        text += "___________ Uploads ____________\r\r";
        text += transfers.userUploadsText(id);
    }

    // The name as its owner typed it for a client that takes UTF-8.
    const bool utf8 = client.takesUtf8();
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldUserId, target->user().userId, 2);
    reply.addTextField(FieldUserName, utf8 ? target->displayNameUtf8() : target->displayName());
    reply.addTextField(FieldData, utf8 ? cp932ForModern(text) : text);
    client.sendAsIs(reply);
}
