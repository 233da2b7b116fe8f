/*
 * Records the ban first, then tells the other clients and writes the log, and closes the
 * connection last, after the steps that read the client's name and account. A client that is no
 * longer connected is not banned.
 */
#include "accounts/Bans.h"

#include "config/Log.h"
#include "protocol/HLClient.h"
#include "protocol/HLProtocol.h"
#include "protocol/HLServer.h"
#include "protocol/MessageTable.h"

#include <ctime>
#include <string>

void banClient(HLClient& client, std::string_view reason, uint32_t durationSeconds) {
    if (!client.isConnected())
        return;
    HLServer& server = client.server();
    std::string address = client.addressText();
    server.dataBase().addBan(address, std::string(reason), durationSeconds, std::time(nullptr));
    // An unlisted client or an empty reason skips only the notice and the log line.
    if (client.user().listed() && !reason.empty()) {
        std::string name = client.displayName();
        HLPacket notice(TranChatMessage);
        std::string text = name + MessageTable::text(205);
        text += reason;
        notice.addTextField(FieldData, HLClient::wrapNotice(text));
        server.sendToAllExcept(notice, &client);
        std::string line = address + "\t" + client.user().account.login + "\t" + name + "\t";
        line += reason;
        logServer("BAN", line);
    }
    client.closeConnection();
}
