#include "server/handlers/TransferHandlers.h"

#include "accounts/AccessBits.h"
#include "config/ServerConfig.h"
#include "files/BannerImage.h"
#include "files/FileTree.h"
#include "files/FolderWalk.h"
#include "files/SizeText.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/ItemNames.h"
#include "protocol/MessageTable.h"
#include "protocol/SizeFields.h"
#include "protocol/TextFields.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "server/handlers/Bans.h"
#include "transfers/FlattenedFile.h"
#include "transfers/FolderItems.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr std::string_view kTaskError = "Task Error";
constexpr std::string_view kAlreadyComplete = "You already have the complete file.";
constexpr std::string_view kTooLarge = "The file is too large to transfer (4 GB or more).";
constexpr std::string_view kNotGranted =
    "Sizes of 64 bits need a client that asked for files of 4 GB or more at login.";
// Folder downloads of one client being walked or waiting for the workers at once; more are
// refused.
constexpr unsigned kMaxPendingWalks = 16;
constexpr std::string_view kTooManyWalks = "Too many folder transfers being prepared at once.";

// Names a client sends to find out whether it talks to a server that bans bots.
bool isBotProbe(std::string_view name) {
    return (name.size() >= 4 && name.substr(0, 4) == std::string_view("\0\1\0\0", 4)) ||
           name == "L33chxT3st";
}

std::string textOf(const HLPacket& request, uint16_t id) {
    auto field = request.lastField(id);
    return field ? field->fieldText() : std::string();
}

// The folder path of a request in stored names, and the name of an item that must exist in it
// when existing is given; none when the path holds an element that must never reach the file
// system (the transfer then names nothing).
std::optional<ItemPath> pathOf(const HLClient& client, const HLPacket& request,
                               std::string* existing = nullptr) {
    auto field = request.lastField(FieldFilePath);
    std::optional<ItemPath> path = field ? field->checkedFieldPath() : ItemPath{};
    if (path)
        path = client.storedPath(*path, existing);
    return path;
}

TransferRecord recordFor(const HLClient& client, TransferKind kind) {
    TransferRecord record;
    record.kind = kind;
    record.largeFiles = client.largeFiles();
    record.names = client.nameForm();
    record.login = client.user().account.login;
    record.userName = client.displayName();
    record.userId = client.user().userId;
    record.clientSerial = client.serial();
    return record;
}

// The 64-bit size fields belong to sessions granted large files; anyone else who sends one is
// told so (and nothing is done), never served by half of what it asked.
bool refusesLargeFileFields(HLClient& client, const HLPacket& request) {
    if (client.largeFiles() || !hasLargeFileFields(request))
        return false;
    client.sendErrorText(kNotGranted, request);
    return true;
}

// Where a download resumes: the DATA size of the resume record, for a session granted large
// files with its high half, and FieldOffset64 in its place when such a session sends one.
uint64_t resumeOffset(const HLPacket& request, bool largeFiles) {
    uint64_t offset = 0;
    if (auto resume = request.lastField(FieldResumeData)) {
        uint64_t resource = 0;
        if (largeFiles) {
            resume->fieldResumeSizes64(offset, resource);
        } else {
            uint32_t data32 = 0, resource32 = 0;
            resume->fieldResumeSizes(data32, resource32);
            offset = data32;
        }
    }
    if (auto field = request.lastField(FieldOffset64); field && largeFiles)
        offset = fieldInt64(*field).value_or(offset);
    return offset;
}

// The local path of the item a download request names (the stored path and name), once the
// checks every download passes have passed; none once the refusal is sent.
std::optional<std::string> itemToDownload(HLClient& client, const HLPacket& request,
                                          const std::string& name,
                                          const std::optional<ItemPath>& path) {
    if (!client.user().has(DownloadFile)) {
        client.sendError(118, request);
        return std::nullopt;
    }
    const Account& account = client.user().account;
    // By the names, then by where the folder and the item really are (a link may lead into a
    // drop box under any name).
    if (!checkPathAccess(account, path.value_or(ItemPath{})).allowed) {
        client.sendError(117, request);
        return std::nullopt;
    }
    std::optional<std::string> local;
    if (path && isValidPathElement(name)) {
        ItemPath elements = *path;
        elements.push_back(name);
        local = resolveItemPath(account.filesFolder, elements, true);
    }
    if (!local) {
        client.sendError(112, request);
        return std::nullopt;
    }
    if (!mayEnterRealLocation(account, *local)) {
        client.sendError(117, request);
        return std::nullopt;
    }
    return local;
}

// The record among the waiting ones under a new reference; none once "Task Error" is sent
// (the coordinator refused it).
std::optional<uint32_t> addWaiting(HLClient& client, const HLPacket& request,
                                   TransferRecord record) {
    std::optional<uint32_t> reference = client.server().transfers().addWaiting(std::move(record));
    if (!reference)
        client.sendErrorText(kTaskError, request);
    return reference;
}

// Who asks for an upload into destination, and which names the other uploads hold.
UploadAsker uploadAsker(HLClient& client, const UploadDestination& destination) {
    TransferCoordinator& transfers = client.server().transfers();
    return UploadAsker{
        client.user().account.login, destination.blind, transfers.partialOwners(),
        [&transfers](const std::string& p) { return transfers.uploadWritesUnder(p); }};
}

// Whether the user may upload into destination: upload folders with UploadFile, anywhere with
// UploadAnywhere. Refused with text 119 otherwise.
bool mayUploadInto(HLClient& client, const HLPacket& request,
                   const UploadDestination& destination) {
    const OnlineUser& user = client.user();
    if ((user.has(UploadFile) && destination.uploadFolder) || user.has(UploadAnywhere))
        return true;
    client.sendError(119, request);
    return false;
}

std::string limitText(const char* format, uint32_t limit) {
    char text[128];
    std::snprintf(text, sizeof text, format, limit);
    return text;
}

// Why a folder cannot be downloaded whole, for the walk's outcome.
std::string walkRefusal(FolderWalkResult::Outcome outcome, const ServerConfig& config) {
    switch (outcome) {
    case FolderWalkResult::Outcome::TooManyItems:
        return limitText("The folder holds more than %u items, too many for one transfer.",
                         config.maxFolderItems);
    case FolderWalkResult::Outcome::TooDeep:
        return limitText("The folder goes more than %u folders deep, too deep for one transfer.",
                         config.maxFolderDepth);
    default:
        return MessageTable::text(112);
    }
}

// The folder download's request, accepted once the walk is done: its record waits for the
// transfer connection, and the reply counts what will go out.
void acceptFolderDownload(HLClient& client, const HLPacket& request, std::string local,
                          const std::string& name, FolderWalkResult walk) {
    const uint32_t itemCount = static_cast<uint32_t>(walk.items.size());
    const uint64_t size = folderDownloadSize(walk.items, client.nameForm());
    const bool large = client.largeFiles();
    TransferRecord record = recordFor(client, TransferKind::FolderDownload);
    record.size = size;
    record.localPath = std::move(local);
    record.itemName = name;
    record.folderItems = std::move(walk.items);
    std::optional<uint32_t> reference = addWaiting(client, request, std::move(record));
    if (!reference)
        return;
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldFolderItemCount, itemCount, 4);
    reply.addIntField(FieldTransferRef, *reference, 4);
    addSizeFields(reply, FieldTransferSize, FieldTransferSize64, size, large);
    if (large)
        addInt64Field(reply, FieldFolderCount64, itemCount);
    reply.addIntField(FieldWaitingCount,
                      client.server().transfers().positionIfConnected(client.user().userId), 2);
    client.send(reply);
}

} // namespace

void handleDownloadFile(HLClient& client, HLPacket& request) {
    std::string name = textOf(request, FieldFileName);
    if (isBotProbe(name)) {
        banClient(client, "being a bot", 0);
        return;
    }
    if (refusesLargeFileFields(client, request))
        return;
    const bool large = client.largeFiles();
    // The item by its stored name; the flattened file carries the name as the client sent it.
    std::string stored = name;
    std::optional<ItemPath> path = pathOf(client, request, &stored);
    std::optional<std::string> local = itemToDownload(client, request, stored, path);
    if (!local)
        return;
    ItemStatus item = itemExists(*local);
    if (!item.exists || item.isFolder) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    const uint64_t offset = resumeOffset(request, large);
    bool raw = request.lastField(FieldTransferOptions).has_value();
    DownloadSizing sizing = downloadSizing(item.size, offset, raw, name.size(), large);
    switch (sizing.verdict) {
    case DownloadSizing::Verdict::Ok:
        break;
    case DownloadSizing::Verdict::AlreadyComplete:
        client.sendErrorText(kAlreadyComplete, request);
        return;
    case DownloadSizing::Verdict::BeyondEnd:
        client.sendErrorText(kTaskError, request);
        return;
    case DownloadSizing::Verdict::TooLarge:
        client.sendErrorText(kTooLarge, request);
        return;
    }

    TransferRecord record =
        recordFor(client, raw ? TransferKind::RawDownload : TransferKind::Download);
    record.size = item.size;
    record.offset = offset;
    record.localPath = *local;
    record.itemName = name;
    std::optional<uint32_t> reference = addWaiting(client, request, std::move(record));
    if (!reference)
        return;
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldTransferRef, *reference, 4);
    addSizeFields(reply, FieldTransferSize, FieldTransferSize64, sizing.transferSize, large);
    if (large) {
        addSizeFields(reply, FieldFileSize, FieldFileSize64, item.size, true);
        addInt64Field(reply, FieldOffset64, offset);
    }
    client.send(reply);
}

void handleUploadFile(HLClient& client, HLPacket& request) {
    if (refusesLargeFileFields(client, request))
        return;
    const bool large = client.largeFiles();
    uint64_t expected = 0;
    if (auto field = request.lastField(FieldTransferSize))
        expected = field->fieldInt();
    if (auto field = request.lastField(FieldTransferSize64))
        expected = fieldInt64(*field).value_or(expected);
    std::string name = textOf(request, FieldFileName);
    std::optional<ItemPath> path = pathOf(client, request);
    bool options = request.lastField(FieldTransferOptions).has_value();
    // The rules of the place the path really leads to, never of names an alias can borrow.
    UploadDestination destination =
        uploadDestination(client.user().account, path.value_or(ItemPath{}));
    if (!mayUploadInto(client, request, destination))
        return;
    std::optional<UploadTarget> target;
    if (path && destination.folder)
        target = uploadTarget(*destination.folder, client.storedNewName(name),
                              uploadAsker(client, destination));
    // Without large files a partial file must stay below 4 GiB (none of its sizes could say).
    if (!target || (!large && target->partialSize > kLargestLegacyFile)) {
        client.sendError(112, request);
        return;
    }

    TransferRecord record = recordFor(client, TransferKind::Upload);
    record.size = target->partialSize;
    record.expectedTotal = expected;
    record.localPath = target->path + std::string(kPartialSuffix);
    record.itemName = name;
    record.uploadFolder = target->folder;
    record.resumedPartial = target->partial;
    std::optional<uint32_t> reference = addWaiting(client, request, std::move(record));
    if (!reference)
        return;
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldTransferRef, *reference, 4);
    if (target->partialSize != 0 || options) {
        std::string resume = resumeData(target->partialSize, large);
        reply.addField(FieldResumeData, resume.size(), resume.data());
        if (large)
            addInt64Field(reply, FieldOffset64, target->partialSize);
    }
    client.send(reply);
}

void handleDownloadFolder(HLClient& client, HLPacket& request) {
    if (refusesLargeFileFields(client, request))
        return;
    const std::string name = textOf(request, FieldFileName);
    std::string stored = name;
    const std::optional<ItemPath> path = pathOf(client, request, &stored);
    std::optional<std::string> local = itemToDownload(client, request, stored, path);
    if (!local)
        return;
    if (!itemExists(*local).isFolder) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    // The flood rule does not hold back a modern client's requests, so their number is held
    // here: one client must not fill the workers' queue.
    if (client.pendingListings() >= kMaxPendingWalks) {
        client.sendErrorText(kTooManyWalks, request);
        return;
    }
    // Reading a large tree takes milliseconds: that happens on a worker, and the reply comes
    // back through the loop, so nobody else waits for it.
    HLServer& server = client.server();
    const ServerConfig& config = server.config();
    ItemPath named = *path;
    named.push_back(stored);
    FolderWalkLimits limits{config.maxFolderItems, config.maxFolderDepth,
                            [](std::string_view itemName, uint64_t size) {
                                return downloadSizing(size, 0, false, itemName.size()).verdict ==
                                       DownloadSizing::Verdict::Ok;
                            },
                            // A stored name may show longer than a header holds (UTF-8 of an
                            // old client's name).
                            [form = client.nameForm()](std::string_view itemName) {
                                return shownName(itemName, form).size() <= kMaxItemElement;
                            }};
    auto original = std::make_shared<HLPacket>(request);
    bool submitted = server.fileWork().submit(
        [&server, serial = client.serial(), original, name, account = client.user().account,
         local = *local, named = std::move(named), limits = std::move(limits)]() mutable {
            auto walk =
                std::make_shared<FolderWalkResult>(walkFolder(account, local, named, limits));
            server.postToClient(serial, [original, name, local, walk](HLClient& c) {
                --c.pendingListings();
                if (walk->outcome != FolderWalkResult::Outcome::Ok)
                    c.sendErrorText(walkRefusal(walk->outcome, c.server().config()), *original);
                else
                    acceptFolderDownload(c, *original, local, name, std::move(*walk));
            });
        });
    if (!submitted) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    client.replyLater();
    ++client.pendingListings();
}

void handleUploadFolder(HLClient& client, HLPacket& request) {
    const std::string name = textOf(request, FieldFileName);
    if (refusesLargeFileFields(client, request))
        return;
    const std::optional<ItemPath> path = pathOf(client, request);
    // A large-file session may give the total and the count in 64 bits (its 32-bit fields are
    // then clamped).
    std::optional<uint64_t> total;
    if (auto field = request.lastField(FieldTransferSize))
        total = field->fieldInt();
    if (auto field = request.lastField(FieldTransferSize64))
        total = fieldInt64(*field).value_or(total.value_or(0));
    auto countField = request.lastField(FieldFolderItemCount);
    std::optional<uint64_t> count64;
    if (auto field = request.lastField(FieldFolderCount64))
        count64 = fieldInt64(*field);
    UploadDestination destination =
        uploadDestination(client.user().account, path.value_or(ItemPath{}));
    if (!mayUploadInto(client, request, destination))
        return;
    // The count is the only end the dialogue has: without it, nothing can be received.
    if (!countField && !count64) {
        client.sendErrorText(kTaskError, request);
        return;
    }
    const uint64_t count = count64 ? *count64 : countField->fieldInt();
    const uint32_t maxItems = client.server().config().maxFolderItems;
    if (count > maxItems) {
        client.sendErrorText(
            limitText("More than %u items cannot be uploaded in one transfer.", maxItems), request);
        return;
    }
    std::optional<FolderUploadTarget> target;
    if (path && destination.folder)
        target = folderUploadTarget(*destination.folder, client.storedNewName(name),
                                    uploadAsker(client, destination));
    if (!target) {
        client.sendError(112, request);
        return;
    }
    TransferRecord record = recordFor(client, TransferKind::FolderUpload);
    record.localPath = target->path;
    record.itemName = name;
    record.uploadFolder = target->folder;
    record.existingFolder = target->existing;
    record.folderItemCount = static_cast<uint32_t>(count);
    record.folderByteLimit = total;
    std::optional<uint32_t> reference = addWaiting(client, request, std::move(record));
    if (!reference)
        return;
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldTransferRef, *reference, 4);
    client.send(reply);
}

void handleDownloadBanner(HLClient& client, HLPacket& request) {
    // Without a banner the error carries no text: such clients show an alert for one.
    const std::optional<Banner>& banner = client.server().banner();
    // Looked at again (not read): a banner removed or replaced since the settings were read.
    std::optional<BannerFile> file = banner ? bannerFileAt(banner->path) : std::nullopt;
    std::optional<uint32_t> reference;
    if (file && file->size < kClampedSize) {
        TransferRecord record = recordFor(client, TransferKind::Banner);
        record.size = file->size;
        record.localPath = banner->path;
        record.banner = *file;
        reference = client.server().transfers().addWaiting(std::move(record));
    }
    if (!reference) {
        client.send(HLPacket::makeReply(request, 1));
        return;
    }
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addIntField(FieldTransferRef, *reference, 4);
    reply.addIntField(FieldTransferSize, static_cast<uint32_t>(file->size), 4);
    client.send(reply);
}

void sendUploadChatNotice(HLServer& server, HLClient& uploader, const std::string& localPath,
                          std::string_view itemName, uint64_t bytesPerSecond) {
    // "drop boxes" contains "drop box"; both are named for the reader.
    if (!server.config().upChatCheck || nameContains(localPath, "drop boxes") ||
        nameContains(localPath, "drop box") || !uploader.user().has(SendChat))
        return;
    // The item by the name the uploader sent, read as its texts are.
    HLClient::ClientText item = uploader.readText(itemName, kMaxFieldBytes);
    auto notice = [&](const std::string& name, const std::string& itemText,
                      const std::string& (*table)(int)) {
        std::string text = wrapNotice(name + table(210));
        text += wrapNotice(table(229) + itemText);
        text += wrapNotice(table(211) + sizeText(bytesPerSecond) + table(230));
        HLPacket chat(TranChatMessage);
        chat.addTextField(FieldData, text);
        return chat;
    };
    server.sendToAll(notice(uploader.displayName(), item.cp932, MessageTable::text),
                     notice(uploader.displayNameUtf8(), item.utf8, MessageTable::utf8),
                     readChatFilter);
}
