/*
 * Forwards what chat commands ask of the server to the running HLServer. Sessions are named by
 * serial and looked up anew for each send, so a command holds no pointer to a client that may have
 * left; its output is then dropped silently.
 */
#include "server/CommandHostAdapter.h"

#include "server/HLClient.h"
#include "server/HLServer.h"

const ServerConfig& CommandHostAdapter::config() {
    return mServer.config();
}

std::string CommandHostAdapter::transferCounts() {
    return mServer.transfers().countsText();
}

const RatioStore& CommandHostAdapter::ratios() {
    return mServer.ratios();
}

std::recursive_mutex& CommandHostAdapter::serverLock() {
    return mServer.serverLock();
}

void CommandHostAdapter::postToLoop(std::function<void()> task) {
    mServer.eventLoop().post(std::move(task));
}

void CommandHostAdapter::sendToSession(uint64_t serial, const HLPacket& transaction) {
    HLClient* client = mServer.clientWithSerial(serial);
    if (client && client->isConnected())
        client->send(transaction);
}

// Skips the UTF-8 conversion HLClient::send makes for clients that take it.
void CommandHostAdapter::sendToSessionAsIs(uint64_t serial, const HLPacket& transaction) {
    HLClient* client = mServer.clientWithSerial(serial);
    if (client && client->isConnected())
        client->sendAsIs(transaction);
}
