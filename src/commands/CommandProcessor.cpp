/*
 * Takes one public chat line from parsing through admission to its answer, which goes back to the
 * same session. Admission sets the process-wide busy flag, so each path after it must clear the
 * flag or pass that duty on. Only a started search passes it on, to the runner; the other commands
 * are answered in place.
 */
#include "commands/CommandProcessor.h"

#include "commands/CommandHost.h"
#include "commands/CommandLine.h"
#include "commands/CommandReplies.h"
#include "commands/CommandRunner.h"
#include "commands/CommandSession.h"
#include "config/ServerConfig.h"
#include "files/FileTree.h"
#include "protocol/HLPacket.h"

#include <string>

namespace {

void reply(CommandSession& session, const std::string& text) {
    session.send(commandReplyLine(text));
}

} // namespace

bool CommandProcessor::process(CommandRunner& runner, CommandSession& session,
                               std::string_view text) {
    CommandLine line = parseCommandLine(text);
    if (line.kind == CommandKind::None)
        return false;
    CommandHost& host = runner.host();
    const ServerConfig& config = host.config();
    const std::string& login = session.login();
    std::atomic<bool>& busy = runner.busy();
    // Refused and Busy return without touching busy: in the Busy case the flag belongs to another
    // command that is still running.
    switch (admitCommand(config.commandCheck, config.guestCommandCheck, login, busy)) {
    case CommandAdmission::Accepted:
        break;
    case CommandAdmission::Refused:
        reply(session, commandNotice(212));
        return true;
    case CommandAdmission::Busy:
        reply(session, commandNotice(213));
        return true;
    }
    switch (line.kind) {
    case CommandKind::Find:
        if (line.argument.empty()) {
            // Both "/find" and "/find " end up here. This path returns before the shared clearing
            // at the end, so without this line later commands would be answered with text 213.
            busy = false;
            reply(session, commandNotice(216));
            return true;
        }
        // Sent before the search starts, so that this notice goes ahead of the search's answer.
        reply(session, commandNotice(217));
        // busy stays set until the answer is sent.
        runner.startSearch(session, line.argument);
        return true;
    case CommandKind::DiskFree:
        reply(session, diskFreeReply(freeDiskBytes(absolutePath(config.filesPath))));
        break;
    case CommandKind::NetStat:
        reply(session, netStatReply(host.transferCounts()));
        break;
    case CommandKind::Rate:
        reply(session, rateReply(config.useRate, host.ratios(), login));
        break;
    case CommandKind::Help:
        reply(session, helpReply());
        break;
    case CommandKind::None:
        break;
    }
    busy = false;
    return true;
}
