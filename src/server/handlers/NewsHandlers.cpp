#include "server/handlers/NewsHandlers.h"

#include "accounts/AccessBits.h"
#include "chat/MessageBoard.h"
#include "server/HLClient.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLServer.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// Clients are sent at most this much of the board; the board itself keeps everything.
constexpr size_t kMaxBoardReply = 32000;
// A post body is cut to this many bytes.
constexpr size_t kMaxPostBody = 10240;

// What every other failed write of the server answers.
constexpr std::string_view kTaskError = "Task Error";

} // namespace

void handleGetNews(HLClient& client, HLPacket& request) {
    if (!client.user().has(ReadNews)) {
        client.sendError(104, request);
        return;
    }
    const std::string& board = client.server().board().text();
    HLPacket reply = HLPacket::makeReply(request, 0);
    // The cut may split a character or a post; an old client gets the bytes as they are.
    reply.addField(FieldData, std::min(board.size(), kMaxBoardReply), board.data());
    client.sendText(reply);
}

void handlePostNews(HLClient& client, HLPacket& request) {
    std::string body;
    if (auto field = request.lastField(FieldData))
        body = client.readText(field->fieldText(), kMaxPostBody).cp932;
    if (body.empty() || !client.user().has(PostNews)) {
        client.sendError(105, request);
        return;
    }
    HLServer& server = client.server();
    std::string name = client.displayName();
    if (!server.board().addPost(name, body, std::time(nullptr))) {
        // The board is unchanged, so nobody is told of a post that does not exist.
        client.sendErrorText(kTaskError, request);
        return;
    }
    MessageBoard::announcePost(server, name, body, std::time(nullptr));
    client.sendEmptyReply(request);
}
