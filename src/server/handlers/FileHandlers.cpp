#include "server/handlers/FileHandlers.h"

#include "accounts/AccessBits.h"
#include "files/FileOperations.h"
#include "files/FileTree.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "storage/Trash.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTaskError = "Task Error";
// Listings of one client read or waiting on the workers at once; more are refused.
constexpr unsigned kMaxPendingListings = 16;
constexpr std::string_view kTooManyListings = "Too many folder listings at once.";

// What a file request names: a folder path and, in it, an item.
struct ItemRequest {
    // The folder path; none when the client sent one that must not be used (rejected
    // elements), which only listing and item information turn into the files root.
    std::optional<ItemPath> path;
    std::string name; // field 201; may be invalid, which the resolve step reports
};

std::string textOf(const HLPacket& request, uint16_t id) {
    auto field = request.lastField(id);
    return field ? field->fieldText() : std::string();
}

// The folder path in field id, in stored names.
std::optional<ItemPath> pathOf(const HLClient& client, const HLPacket& request, uint16_t id) {
    auto field = request.lastField(id);
    std::optional<ItemPath> path = field ? field->checkedFieldPath() : ItemPath{};
    if (path)
        path = client.storedPath(*path);
    return path;
}

// The folder path and the item a request names, in stored names; the item either exists
// (it is looked up in the folder) or is to be made.
enum class Item { Existing, New };
ItemRequest readItemRequest(const HLClient& client, const HLPacket& request, Item kind) {
    auto field = request.lastField(FieldFilePath);
    ItemRequest item{field ? field->checkedFieldPath() : ItemPath{},
                     textOf(request, FieldFileName)};
    if (item.path && kind == Item::Existing)
        item.path = client.storedPath(*item.path, &item.name);
    else if (item.path)
        item.path = client.storedPath(*item.path);
    if (kind == Item::New || !item.path)
        item.name = client.storedNewName(item.name);
    return item;
}

// The access check of a path (a rejected one is checked as the root, and fails later when
// it is resolved), with name appended when given, by the names and by where the folder really
// is (a link may lead into a drop box under any name).
ItemAccess accessTo(const HLClient& client, const std::optional<ItemPath>& path,
                    const std::string* name = nullptr) {
    return checkPathAccess(client.user().account, path.value_or(ItemPath{}), name);
}

// The folder of a request that changes the tree: a rejected path or an unreadable alias in it
// fails rather than naming some other folder.
std::optional<std::string> folderToChange(const HLClient& client,
                                          const std::optional<ItemPath>& path) {
    if (!path)
        return std::nullopt;
    return resolveItemPath(client.user().account.filesFolder, *path, true);
}

bool holds(const HLClient& client, unsigned bit) {
    return client.user().has(bit);
}

// The checks that open a delete or a rename of one item: access to it (117), the privilege
// bit, which a drop-box parent does not grant, or ModifyAccount, or the own drop box (else
// refusalText), and its folder (112). The folder, or none once the refusal is sent.
std::optional<std::string> folderOfItemToChange(HLClient& client, const HLPacket& request,
                                                const ItemRequest& item, unsigned bit,
                                                int refusalText) {
    ItemAccess access = accessTo(client, item.path, &item.name);
    if (!access.allowed) {
        client.sendError(117, request);
        return std::nullopt;
    }
    if (!((holds(client, bit) && !access.atDropBoxParent) || holds(client, ModifyAccount) ||
          access.inOwnDropBox)) {
        client.sendError(refusalText, request);
        return std::nullopt;
    }
    auto folder = folderToChange(client, item.path);
    if (!folder || !isValidPathElement(item.name)) {
        client.sendError(112, request);
        return std::nullopt;
    }
    return folder;
}

// The checks that open a move or a make-alias, which name an item and a second folder: access
// to both (117), then the privilege bit where neither is a drop-box parent, or ModifyAccount, or
// both in the own drop box (else refusalText). False once the refusal is sent.
bool mayActBetween(HLClient& client, const HLPacket& request, const ItemRequest& item,
                   const std::optional<ItemPath>& otherFolder, unsigned bit, int refusalText) {
    ItemAccess from = accessTo(client, item.path, &item.name);
    ItemAccess to = accessTo(client, otherFolder);
    if (!from.allowed || !to.allowed) {
        client.sendError(117, request);
        return false;
    }
    if (!((holds(client, bit) && !from.atDropBoxParent && !to.atDropBoxParent) ||
          holds(client, ModifyAccount) || (from.inOwnDropBox && to.inOwnDropBox))) {
        client.sendError(refusalText, request);
        return false;
    }
    return true;
}

// Whether an upload, waiting or running, will write the item at path or, for a folder,
// something inside it: nothing may change there until the upload has ended.
bool isBeingUploaded(HLClient& client, const std::string& path) {
    return client.server().transfers().uploadWritesUnder(path);
}

// An error text, then the second error reply that some failures send.
void sendErrorTwice(HLClient& client, int textId, const HLPacket& request) {
    client.sendError(textId, request);
    client.sendErrorText(kTaskError, request);
}

} // namespace

void handleGetFileList(HLClient& client, HLPacket& request) {
    ItemPath elements;
    if (auto field = request.lastField(FieldFilePath))
        elements = client.storedPath(field->fieldPath());
    const Account& account = client.user().account;
    auto folder = resolveItemPath(account.filesFolder, elements);
    ItemAccess access;
    if (folder) {
        access = checkItemAccess(account, elements);
        access.allowed = access.allowed && mayEnterRealLocation(account, *folder);
    }
    // A path that names no folder one may enter, or names a file, lists nothing.
    if (!folder || !access.allowed || folder->back() != '/') {
        client.sendEmptyReply(request);
        return;
    }
    client.enforceGreeting();
    if (!client.isConnected())
        return; // thrown out by the greeting rule: the reply could not arrive
    // The flood rule does not hold back a modern client's listings, so their number is held
    // here: one client must not fill the workers' queue.
    if (client.pendingListings() >= kMaxPendingListings) {
        client.sendErrorText(kTooManyListings, request);
        return;
    }
    // A large folder takes milliseconds to read; that happens on a worker, and the reply comes
    // back through the loop, so nobody else waits for it.
    auto reply = std::make_shared<HLPacket>(HLPacket::makeReply(request, 0));
    HLServer& server = client.server();
    client.replyLater();
    ++client.pendingListings();
    server.fileWork().submit([&server, serial = client.serial(), path = *folder, reply,
                              ownDropBox = access.inOwnDropBox, form = client.nameForm(),
                              large = client.largeFiles()] {
        addFolderEntries(path, *reply, form, large);
        server.postToClient(serial, [reply, ownDropBox](HLClient& c) {
            --c.pendingListings();
            c.send(*reply);
            if (ownDropBox)
                c.sendAccess(true);
        });
    });
}

void handleDeleteFile(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::Existing);
    auto folder = folderOfItemToChange(client, request, item, DeleteItem, 109);
    if (!folder)
        return;
    // An alias goes as the link it is; its target stays. A file being uploaded stays too.
    std::string path = *folder + item.name;
    if (isBeingUploaded(client, path) || !moveToTrash(absolutePath(path))) {
        sendErrorTwice(client, 128, request);
        return;
    }
    client.sendEmptyReply(request);
}

void handleNewFolder(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::New);
    ItemAccess access = accessTo(client, item.path);
    if (!access.allowed) {
        client.sendError(117, request);
        return;
    }
    if (!holds(client, CreateFolder) && !access.inOwnDropBox) {
        sendErrorTwice(client, 110, request);
        return;
    }
    auto folder = folderToChange(client, item.path);
    if (!folder) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    if (!isValidPathElement(item.name) || isBeingUploaded(client, *folder + item.name) ||
        !makeFolder(*folder + item.name)) {
        sendErrorTwice(client, 111, request);
        return;
    }
    client.sendEmptyReply(request);
}

void handleGetFileInfo(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::Existing);
    // Describing changes nothing, so a rejected path falls back to the root as in a listing.
    if (!item.path)
        item.path = ItemPath{};
    ItemAccess access = accessTo(client, item.path, &item.name);
    if (!access.allowed) {
        client.sendError(117, request);
        return;
    }
    auto folder = resolveItemPath(client.user().account.filesFolder, *item.path);
    if (!folder || !isValidPathElement(item.name)) {
        client.sendError(112, request);
        return;
    }
    // The folder a lenient resolution stopped in, and what a link other than an alias leads
    // to (it is described by its target), must be open to the user too.
    const Account& account = client.user().account;
    auto described = describedItem(*folder, item.name);
    if (!mayEnterRealLocation(account, *folder) ||
        (described && !described->ofLink && !mayEnterRealLocation(account, described->path))) {
        client.sendError(117, request);
        return;
    }
    HLPacket reply = HLPacket::makeReply(request, 0);
    if (!addItemInfo(*folder, item.name, reply, client.nameForm(), client.largeFiles())) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    client.send(reply);
}

void handleSetFileInfo(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::Existing);
    std::string newName = client.storedNewName(textOf(request, FieldFileNewName));
    auto folder = folderOfItemToChange(client, request, item, RenameItem, 114);
    if (!folder)
        return;
    if (newName == item.name) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    // Aliases are made by the server only, never by renaming something else.
    if (isAliasName(newName)) {
        client.sendError(131, request);
        return;
    }
    if (!isValidPathElement(newName) || isBeingUploaded(client, *folder + item.name) ||
        isBeingUploaded(client, *folder + newName) ||
        !renameNoReplace(*folder + item.name, *folder + newName)) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    client.sendEmptyReply(request);
}

void handleMoveFile(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::Existing);
    std::optional<ItemPath> newPath = pathOf(client, request, FieldFileNewPath);
    if (!mayActBetween(client, request, item, newPath, MoveItem, 115))
        return;
    auto sourceFolder = folderToChange(client, item.path);
    if (!sourceFolder || !isValidPathElement(item.name)) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    auto destination = folderToChange(client, newPath);
    if (!destination) {
        client.sendError(112, request);
        return;
    }
    std::string from = *sourceFolder + item.name;
    std::string to = *destination + item.name;
    if (isBeingUploaded(client, from) || isBeingUploaded(client, to)) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    switch (moveInPlace(from, to)) {
    case MoveStep::Moved:
        client.sendEmptyReply(request);
        return;
    case MoveStep::Failed:
        client.sendErrorText(kTaskError, request);
        return;
    case MoveStep::NeedsCopy:
        break;
    }
    // Between file systems the bytes are copied on a worker into a file without a name; back on
    // the loop the copy takes its name and the source goes. A client that has left by then
    // moves nothing.
    // Copies have threads of their own: a long one never holds up a listing. When too many
    // wait already, the move is refused at once.
    HLServer& server = client.server();
    mode_t mode = static_cast<mode_t>(server.config().filePermissions);
    auto done = std::make_shared<HLPacket>(HLPacket::makeReply(request, 0));
    auto failed = std::make_shared<HLPacket>(HLPacket::makeReply(request, 1));
    failed->addTextField(FieldErrorText, kTaskError);
    bool queued = server.copyWork().submit(
        [&server, serial = client.serial(), from, to, folder = *destination, mode, done, failed] {
            std::shared_ptr<PendingCopy> copy = copyForMove(from, folder, mode);
            server.postToClient(serial, [copy, from, to, done, failed](HLClient& c) {
                bool moved = copy && !isBeingUploaded(c, from) && !isBeingUploaded(c, to) &&
                             commitMove(*copy, from, to);
                c.send(moved ? *done : *failed);
            });
        });
    if (queued)
        client.replyLater();
    else
        client.sendErrorText(kTaskError, request);
}

void handleMakeFileAlias(HLClient& client, HLPacket& request) {
    ItemRequest item = readItemRequest(client, request, Item::Existing);
    std::optional<ItemPath> aliasPath = pathOf(client, request, FieldFileNewPath);
    if (!mayActBetween(client, request, item, aliasPath, MakeAlias, 116))
        return;
    std::optional<std::string> target;
    if (item.path) {
        ItemPath targetPath = *item.path;
        targetPath.push_back(item.name);
        target = resolveItemPath(client.user().account.filesFolder, targetPath, true);
    }
    if (!target) {
        client.sendError(112, request);
        return;
    }
    // The target must be open to the user where it really is, not only by its names.
    if (!mayEnterRealLocation(client.user().account, *target)) {
        client.sendError(117, request);
        return;
    }
    auto folder = folderToChange(client, aliasPath);
    if (!folder) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    std::string aliasName = client.storedNewName(textOf(request, FieldFileNewName));
    if (aliasName.empty())
        aliasName = item.name;
    if (!aliasName.ends_with(".lnk"))
        aliasName += ".lnk";
    if (target->size() > 1 && target->back() == '/')
        target->pop_back();
    if (!isValidPathElement(aliasName) || isBeingUploaded(client, *folder + aliasName) ||
        !createShortcut(*folder + aliasName, absolutePath(*target))) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    client.sendEmptyReply(request);
}
