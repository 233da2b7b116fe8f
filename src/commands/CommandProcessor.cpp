#include "commands/CommandProcessor.h"

#include "commands/CommandLine.h"
#include "commands/CommandReplies.h"
#include "commands/CommandRunner.h"
#include "files/FileTree.h"
#include "server/HLClient.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLServer.h"

void CommandProcessor::reply(HLClient& client, const std::string& text) {
    HLPacket line(TranChatMessage);
    line.addTextField(FieldData, text);
    client.send(line);
}

bool CommandProcessor::process(HLClient& client, std::string_view text) {
    CommandLine line = parseCommandLine(text);
    if (line.kind == CommandKind::None)
        return false;
    HLServer& server = client.server();
    const ServerConfig& config = server.config();
    const std::string& login = client.user().account.login;
    std::atomic<bool>& busy = server.commandRunner().busy();
    switch (admitCommand(config.commandCheck, config.guestCommandCheck, login, busy)) {
    case CommandAdmission::Accepted:
        break;
    case CommandAdmission::Refused:
        reply(client, commandNotice(212));
        return true;
    case CommandAdmission::Busy:
        reply(client, commandNotice(213));
        return true;
    }
    switch (line.kind) {
    case CommandKind::Find:
        if (line.argument.empty()) {
            busy = false;
            reply(client, commandNotice(216));
            return true;
        }
        reply(client, commandNotice(217));
        // busy stays set until the answer is sent.
        server.commandRunner().startSearch(client, line.argument);
        return true;
    case CommandKind::DiskFree:
        reply(client, diskFreeReply(freeDiskBytes(absolutePath(config.filesPath))));
        break;
    case CommandKind::NetStat:
        reply(client, netStatReply(server.transfers().countsText()));
        break;
    case CommandKind::Rate:
        reply(client, rateReply(config.useRate, server.ratios(), login));
        break;
    case CommandKind::Help:
        reply(client, helpReply());
        break;
    case CommandKind::None:
        break;
    }
    busy = false;
    return true;
}
