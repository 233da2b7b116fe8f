/*
 * Answers the transfer engine from the running server's own state. The plain accessors hand out
 * references to the server's objects, so the engine sees live settings and ratios. Operations that
 * concern one session start from its serial and go through owner(), and once that session has gone
 * they do nothing or return an empty result. No method locks here, so the caller's hold on the
 * server lock must cover the lookup and the use of what it found.
 */
#include "server/HLTransferHost.h"

#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "protocol/TextFields.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "server/handlers/TransferHandlers.h"

#include <algorithm>

std::recursive_mutex& HLTransferHost::serverLock() {
    return mServer.serverLock();
}

EventLoop& HLTransferHost::eventLoop() {
    return mServer.eventLoop();
}

const ServerConfig& HLTransferHost::settings() {
    return mServer.config();
}

TransferCoordinator& HLTransferHost::coordinator() {
    return mServer.transfers();
}

const RatioStore& HLTransferHost::ratios() {
    return mServer.ratios();
}

bool HLTransferHost::hasLoggedInUserAt(uint32_t address) {
    const auto& clients = mServer.clients();
    // The order of the tests matters: socket() is dereferenced only once isConnected() has held.
    return std::any_of(clients.begin(), clients.end(), [address](const auto& client) {
        return client->user().loggedIn && client->isConnected() &&
               client->socket()->peerAddress() == address;
    });
}

HLClient* HLTransferHost::owner(uint64_t clientSerial) {
    HLClient* client = mServer.clientWithSerial(clientSerial);
    // A session that exists but has not logged in counts as gone, so callers need only the null
    // test.
    return client && client->user().loggedIn ? client : nullptr;
}

std::optional<OwnerSubject> HLTransferHost::ownerSubject(uint64_t clientSerial) {
    HLClient* client = owner(clientSerial);
    if (!client)
        return std::nullopt;
    OwnerSubject subject;
    subject.login = client->user().account.login;
    // Fills address and displayName in place; login was copied from the account above.
    client->logSubject(subject.address, subject.displayName);
    return subject;
}

void HLTransferHost::disconnectForRatio(uint64_t clientSerial) {
    HLClient* client = owner(clientSerial);
    if (!client)
        return;
    // The ratio notice (text 130), then the connection closes.
    HLPacket notice(TranServerMessage);
    notice.addTextField(FieldData, MessageTable::text(130));
    client->send(notice);
    client->closeConnection();
}

bool HLTransferHost::announceUpload(uint64_t clientSerial, const std::string& localPath,
                                    std::string_view itemName, uint64_t bytesPerSecond) {
    HLClient* client = owner(clientSerial);
    if (!client)
        return false;
    // The board keeps CP932: a modern uploader's name of the item is read as its texts are.
    const std::string boardName = client->readText(itemName, kMaxFieldBytes).cp932;
    // The board gets the converted name, while the chat notice below gets itemName as the uploader
    // sent it.
    mServer.board().postUpload(mServer, *client, localPath, boardName, bytesPerSecond);
    sendUploadChatNotice(mServer, *client, localPath, itemName, bytesPerSecond);
    return true;
}
