#include "server/handlers/MessageHandlers.h"

#include "accounts/AccessBits.h"
#include "chat/AutoReplyMemory.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/TextFields.h"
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
    HLClient* recipient = nullptr;
    HLClient::ClientText text;
    for (HLField field : request) {
        if (field.id() == FieldUserId)
            recipient = server.findUser(field.fieldInt());
        else if (field.id() == FieldData)
            text = client.readText(field.fieldText(), kMaxFieldBytes);
    }
    if (!recipient) {
        client.sendError(106, request);
        return;
    }
    if (client.user().account.login == "guest" &&
        looksLikeBot(client.user(), recipient->user(), text.cp932, std::time(nullptr))) {
        banClient(client, "being a bot", 0);
        return;
    }
    OnlineUser& target = recipient->user();
    if (target.options & RefuseMessages) {
        constexpr std::string_view kRefusal = " does not accept private messages.";
        client.sendEmptyReply(request);
        client.sendAsIs(recipient->answerFor(
            RefuseMessages, recipient->nameWith(kRefusal, kRefusal), client.takesUtf8()));
        return;
    }
    // Built in the form the recipient takes: the sender's own characters reach a client that
    // takes UTF-8.
    bool utf8 = recipient->takesUtf8();
    HLPacket message(TranServerMessage);
    message.addIntField(FieldUserId, client.user().userId, 2);
    message.addTextField(FieldUserName, utf8 ? client.displayNameUtf8() : client.displayName());
    // The text and the quote in the recipient's form; option fields as the client sent them.
    for (HLField field : request)
        if (field.id() != FieldUserId && field.id() != FieldUserName)
            client.passOn(field, message, utf8);
    recipient->sendAsIs(message);
    client.sendEmptyReply(request);
    if ((target.options & AutomaticResponse) && !target.autoResponse.empty() &&
        target.autoReplies.take(client.serial(), AutoReplyMemory::Clock::now(),
                                server.autoReplyInterval()))
        client.sendAsIs(recipient->answerFor(
            AutomaticResponse, {target.autoResponse, target.autoResponseUtf8}, client.takesUtf8()));
}

void handleBroadcast(HLClient& client, HLPacket& request) {
    if (client.user().has(Broadcast)) {
        HLClient::ClientText text;
        if (auto field = request.lastField(FieldData))
            text = client.readText(field->fieldText(), kMaxFieldBytes);
        HLPacket broadcast(TranBroadcast);
        broadcast.addTextField(FieldData, text.cp932);
        HLPacket utf8Broadcast(TranBroadcast);
        utf8Broadcast.addTextField(FieldData, text.utf8);
        client.server().sendToAllExcept(broadcast, &client, nullptr, &utf8Broadcast);
    }
    client.sendEmptyReply(request);
}
