/*
 * Gives the web pages snapshots of the running server and carries out their few changes to it.
 * Most calls hold the server lock for their whole body and return values rather than references,
 * so a page can be built after the lock is released. Reading threaded news and stopping the server
 * do without that lock. Settings edits and broadcasts act on the live server, so connected users
 * are affected at once.
 */
#include "server/HLWebBackend.h"

#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "transfers/TransferCoordinator.h"

#include <ctime>
#include <mutex>

namespace {

// The progress of a running transfer, named as its user was named when it was accepted.
template <typename List> void addTransfers(const List& list, std::vector<WebTransfer>& out) {
    // The workers are read through plain pointers, so the caller must hold the server lock, as
    // status() does; the records appended to out are copies.
    for (const TransferWorker* worker : list) {
        const TransferRecord& record = worker->record();
        WebTransfer transfer;
        transfer.userName = record.userName;
        transfer.itemName = record.itemName;
        transfer.total = worker->meter().total();
        transfer.done = worker->meter().done();
        transfer.speed = worker->meter().speed();
        out.push_back(std::move(transfer));
    }
}

} // namespace

bool HLWebBackend::isBanned(const WebPeer& peer) {
    std::scoped_lock lock(mServer.serverLock());
    // Either source is enough to ban a peer. The database is asked only when the ban list has no
    // match, and it judges the address against the current time.
    return mServer.banList().matches(peer.text) ||
           mServer.dataBase().isBanned(peer.text, std::time(nullptr));
}

void HLWebBackend::loginFailed(const WebPeer& peer, const std::string& login) {
    std::scoped_lock lock(mServer.serverLock());
    mServer.recordLoginFailure(peer.address, peer.text, login);
}

std::optional<WebAccount> HLWebBackend::checkAccount(const std::string& login,
                                                     const std::string& password) {
    std::scoped_lock lock(mServer.serverLock());
    Account account;
    account.login = login;
    account.password = password;
    // The password is filled in beforehand and the flag is true, unlike the account handlers,
    // which look up by login alone and pass false. Unknown logins and other failures give the same
    // empty result.
    if (!mServer.dataBase().loadAccount(account, true))
        return std::nullopt;
    // Only login, name and privileges go back to the web side; the password stays behind in the
    // local account.
    return WebAccount{account.login, account.name, account.access};
}

WebStatus HLWebBackend::status() {
    std::scoped_lock lock(mServer.serverLock());
    WebStatus status;
    status.serverName = mServer.config().name;
    status.startTime = mServer.startTime();
    status.connectionCount = mServer.connectionCount();
    // Sessions that have not logged in are listed too; loggedIn lets the page tell them apart.
    for (const auto& client : mServer.clients()) {
        const OnlineUser& user = client->user();
        WebUser shown;
        shown.id = user.userId;
        shown.flags = user.flags;
        shown.icon = user.iconId;
        shown.address = client->addressText();
        shown.login = user.account.login;
        shown.displayName = client->displayName();
        shown.loggedIn = user.loggedIn;
        shown.loginTime = user.loginTime;
        status.users.push_back(std::move(shown));
    }
    const TransferCoordinator& transfers = mServer.transfers();
    addTransfers(transfers.runningDownloads(), status.runningDownloads);
    addTransfers(transfers.runningUploads(), status.runningUploads);
    status.queuedDownloads = static_cast<uint32_t>(transfers.downloadQueue().size());
    status.finishedDownloads = {transfers.finishedDownloads().count,
                                transfers.finishedDownloads().bytes};
    status.finishedUploads = {transfers.finishedUploads().count, transfers.finishedUploads().bytes};
    return status;
}

std::string HLWebBackend::boardText() {
    std::scoped_lock lock(mServer.serverLock());
    return mServer.board().text();
}

std::vector<NewsTreeItem> HLWebBackend::threadedNews() {
    // The store has its own lock and lives as long as the server; the server lock stays free
    // while the disk is read.
    NewsStore* store = mServer.news();
    // A server without a news store gives an empty list, not an error.
    return store ? store->tree(kArticlesShown) : std::vector<NewsTreeItem>{};
}

ServerConfig HLWebBackend::configuration() {
    std::scoped_lock lock(mServer.serverLock());
    // Returned by value: the copy is made before the lock is released, so a later settings change
    // cannot alter it under the reader.
    return mServer.config();
}

void HLWebBackend::applyConfiguration(const ConfigEdit& edit) {
    std::scoped_lock lock(mServer.serverLock());
    // Edit, save and notification happen under one hold of the lock. Rereading the settings takes
    // the same lock, so it cannot replace the live settings between the edit and its save.
    applyConfigEdit(mServer.config(), edit);
    mServer.config().save();
    mServer.configurationChanged();
}

void HLWebBackend::broadcast(const std::string& text) {
    std::scoped_lock lock(mServer.serverLock());
    HLPacket message(TranBroadcast);
    message.addTextField(FieldData, text);
    mServer.sendToAll(message);
}

void HLWebBackend::stop() {
    // Called without the server lock, just as requestServerStop() calls it.
    mServer.stop();
}
