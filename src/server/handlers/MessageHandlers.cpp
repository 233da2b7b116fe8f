#include "server/handlers/MessageHandlers.h"

#include "accounts/AccessBits.h"
#include "chat/AutoReplyMemory.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "server/handlers/Bans.h"

#include <ctime>
#include <string>
#include <string_view>

namespace {

// Texts that message relays and auto-responders write into the messages they pass on.
constexpr std::string_view kBotTexts[] = {"message delivered by", "message was sent by",
                                          "am a bot"};

// Guests that message within two seconds of a login (theirs or the recipient's), or that pass
// on what a relay wrote, are programs rather than people.
bool looksLikeBot(const OnlineUser& sender, const OnlineUser& recipient, std::string_view text,
                  time_t now) {
    if (now - sender.loginTime < 2 || now - recipient.loginTime < 2)
        return true;
    for (std::string_view bot : kBotTexts)
        if (text.find(bot) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

void handleSendMessage(HLClient& client, HLPacket& request) {
    if (!client.user().has(SendMessage)) {
        client.sendError(106, request);
        return;
    }
    HLServer& server = client.server();
    HLPacket message(TranServerMessage);
    message.addIntField(FieldUserId, client.user().userId, 2);
    message.addTextField(FieldUserName, client.displayName());
    HLClient* recipient = nullptr;
    std::string text;
    for (HLField field : request) {
        switch (field.id()) {
        case FieldUserId:
            recipient = server.findUser(field.fieldInt());
            break;
        case FieldUserName:
            break;
        case FieldData:
            text = field.fieldText();
            message.addFieldCopy(field);
            break;
        default:
            // Quoting and option fields arrive as the client sent them.
            message.addFieldCopy(field);
            break;
        }
    }
    if (!recipient) {
        client.sendError(106, request);
        return;
    }
    if (client.user().account.login == "guest" &&
        looksLikeBot(client.user(), recipient->user(), text, std::time(nullptr))) {
        banClient(client, "being a bot", 0);
        return;
    }
    OnlineUser& target = recipient->user();
    if (target.options & RefuseMessages) {
        client.sendEmptyReply(request);
        client.send(recipient->answerFor(RefuseMessages, recipient->displayName() +
                                                             " does not accept private messages."));
        return;
    }
    recipient->send(message);
    client.sendEmptyReply(request);
    if ((target.options & AutomaticResponse) && !target.autoResponse.empty() &&
        target.autoReplies.take(client.serial(), AutoReplyMemory::Clock::now(),
                                server.autoReplyInterval()))
        client.send(recipient->answerFor(AutomaticResponse, target.autoResponse));
}

void handleBroadcast(HLClient& client, HLPacket& request) {
    if (client.user().has(Broadcast)) {
        std::string text;
        if (auto field = request.lastField(FieldData))
            text = field->fieldText();
        HLPacket broadcast(TranBroadcast);
        broadcast.addTextField(FieldData, text);
        client.server().sendToAllExcept(broadcast, &client);
    }
    client.sendEmptyReply(request);
}
