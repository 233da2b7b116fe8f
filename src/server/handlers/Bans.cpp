#include "server/handlers/Bans.h"

#include "protocol/Charset.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "storage/Log.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

void banClient(HLClient& client, std::string_view reason, uint32_t durationSeconds) {
    if (!client.isConnected())
        return;
    HLServer& server = client.server();
    std::string address = client.addressText();
    server.dataBase().addBan(address, std::string(reason), durationSeconds, std::time(nullptr));
    // Every ban with a reason is the server's own and is logged, whether or not the client had
    // logged in; only users the others can see are announced.
    if (!reason.empty()) {
        std::string name = client.displayName();
        if (client.user().listed()) {
            HLClient::ChatNotice notice = client.nameNotice(205, 0, reason);
            server.sendToAllExcept(notice.cp932, &client, nullptr, &notice.utf8);
        }
        logServer("BAN", {address, client.user().account.login, name, reason});
    }
    client.closeConnection();
}

void handleDisconnectUser(HLClient& client, HLPacket& request) {
    HLServer& server = client.server();
    uint32_t targetId = 0;
    if (auto field = request.lastField(FieldUserId))
        targetId = field->fieldInt();
    bool ban = request.lastField(FieldOptions).has_value();

    HLClient* target = server.findUser(targetId);
    bool allowed =
        client.user().has(DisconnectUser) && target && !target->user().has(CannotBeDisconnected);

    if (allowed) {
        // The format is the table's own text; the names go in as arguments only. Built once
        // per form, so that a modern administrator reads the names as they were typed; a UTF-8
        // text cut at the buffer loses the character it split.
        auto notice = [ban](bool utf8, const std::string& senderName,
                            const std::string& targetName) {
            const std::string& format =
                utf8 ? MessageTable::utf8(ban ? 206 : 207) : MessageTable::text(ban ? 206 : 207);
            char text[255];
            int n = std::snprintf(text, sizeof text, format.c_str(), senderName.c_str(),
                                  targetName.c_str());
            std::string_view body = n < 0 ? std::string_view() : std::string_view(text);
            if (utf8)
                body = withoutCutCharacter(body);
            HLPacket chat(TranChatMessage);
            chat.addTextField(FieldData, wrapNotice(std::string(body)));
            return chat;
        };
        server.sendToAll(notice(false, client.displayName(), target->displayName()),
                         notice(true, client.displayNameUtf8(), target->displayNameUtf8()),
                         administratorFilter);

        // A kick by an administrator is not counted in the kick history.
        if (ban)
            banClient(*target, "", server.config().banTime);
        else
            target->closeConnection();
    }

    if (targetId == client.user().userId)
        return;
    if (allowed)
        client.sendEmptyReply(request);
    else
        client.send(HLPacket::makeReply(request, 1));
}
