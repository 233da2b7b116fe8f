// The folder transfers of HLTransfer: a folder download sends the items its request fixed, each
// file as a single download sends it; a folder upload receives each item the client offers
// into the folder it holds open, each file as a single upload receives it.
#include "transfers/HLTransfer.h"

#include "config/ServerConfig.h"
#include "files/FileTree.h"
#include "files/PartialFile.h"
#include "files/UploadTree.h"
#include "net/SocketError.h"
#include "net/TlsStream.h"
#include "storage/Log.h"
#include "transfers/FlattenedFile.h"
#include "transfers/FolderItems.h"
#include "transfers/HLFileServer.h"
#include "transfers/RateTable.h"
#include "transfers/TransferHost.h"
#include "transfers/TransferIo.h"
#include "transfers/TransferPacing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes asked of the connection at a time for headers and actions.
constexpr size_t kReadAheadSize = 65536;

std::string sizeWord(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i) & 0xFF);
    return out;
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string nameOf(std::string_view relative) {
    return std::string(relative.substr(relative.rfind('/') + 1));
}

} // namespace

// ---- the connection, as the item dialogue reads it ----

bool HLTransfer::fill(size_t n) {
    if (buffered() >= n)
        return true;
    if (buffered() > 0)
        std::memmove(mReadAhead.data(), readAhead(), buffered());
    mReadAheadEnd = buffered();
    mReadAheadAt = 0;
    if (mReadAhead.size() < std::max(kReadAheadSize, n))
        mReadAhead.resize(std::max(kReadAheadSize, n));
    while (mReadAheadEnd < n) {
        ssize_t got =
            mSocket->receive(mReadAhead.data() + mReadAheadEnd, mReadAhead.size() - mReadAheadEnd);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        mReadAheadEnd += static_cast<size_t>(got);
    }
    return true;
}

bool HLTransfer::discard(uint64_t n) {
    while (n > 0) {
        if (!fill(1))
            return false;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buffered()));
        consume(take);
        n -= take;
    }
    return true;
}

bool HLTransfer::sendAll(std::string_view bytes, bool more) {
    // Over plain TCP the kernel may hold a header back for the data behind it; over TLS the
    // layer frames what it is given.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!bytes.empty()) {
        ssize_t n = mSocket->tls() ? mSocket->sendSome(bytes.data(), bytes.size())
                                   : ::send(mSocket->handle(), bytes.data(), bytes.size(), flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<ActionRead> HLTransfer::receiveAction() {
    ActionRead read;
    while (read.state == ReadState::NeedMore) {
        if (!fill(read.length))
            return std::nullopt;
        read = readItemAction(readAhead(), buffered());
    }
    if (read.state == ReadState::Malformed)
        return std::nullopt;
    consume(read.length);
    return read;
}

void HLTransfer::logFolderEnd(bool complete, const FolderCounts& counts) {
    const bool download = mRecord.kind == TransferKind::FolderDownload;
    const char* kind =
        download ? (complete ? "end_D/L" : "stop_D/L") : (complete ? "end_U/L" : "stop_U/L");
    const std::string detail = std::to_string(counts.items) + " items, " +
                               std::to_string(counts.files) + " files, " +
                               std::to_string(counts.bytes) + " bytes";
    std::scoped_lock lock(mHost.serverLock());
    logTransferEnd(mHost, mRecord, kind, detail);
}

// ---- folder download ----

std::optional<HLTransfer::NextItem> HLTransfer::nextFolderItem(size_t index) {
    const std::vector<FolderItem>& items = mRecord.folderItems;
    for (; index < items.size(); ++index) {
        if (items[index].isFolder)
            return NextItem{index};
        // As a single download opens it: a plain file, whatever it was when the walk saw it,
        // and one a transfer can still describe.
        const std::string path = mRecord.localPath + items[index].relative;
        const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) &&
            downloadSizing(static_cast<uint64_t>(st.st_size), 0, false,
                           shownName(nameOf(items[index].relative), mRecord.names).size())
                    .verdict == DownloadSizing::Verdict::Ok)
            return NextItem{index, file, static_cast<uint64_t>(st.st_size)};
        if (file >= 0)
            ::close(file);
    }
    return std::nullopt;
}

void HLTransfer::sendFolder() {
    mMeter.start(mRecord.size);
    mKeepsInput = true;
    mSendBufferSize = mSocket->sendBufferSize();
    const std::string early = mSocket->takeEarlyBytes();
    mReadAhead.assign(early.begin(), early.end());
    mReadAheadEnd = early.size();
    FolderCounts counts;
    DownloadAllowance allowance;
    uint32_t speedLimit = 0;
    // The client opens with "next": send the first item.
    std::optional<ActionRead> opening = receiveAction();
    if (!opening || opening->action == ItemAction::Resume || !beginSending(allowance, speedLimit))
        return;

    const std::vector<FolderItem>& items = mRecord.folderItems;
    auto sendHeader = [&](const NextItem& item) {
        const FolderItem& folderItem = items[item.index];
        const std::string header = folderItemHeader(
            shownRelativePath(folderItem.relative, mRecord.names), folderItem.isFolder);
        if (!sendAll(header))
            return false;
        mMeter.add(static_cast<uint32_t>(header.size()));
        ++counts.items;
        return true;
    };
    std::optional<NextItem> item = nextFolderItem(0);
    bool complete = !item || sendHeader(*item);
    while (complete && item) {
        FileHandle file(item->file);
        std::optional<ActionRead> action = receiveAction();
        const FolderItem& folderItem = items[item->index];
        if (!action) {
            complete = false;
            break;
        }
        const bool sent = !folderItem.isFolder && action->action != ItemAction::Next;
        if (sent) {
            const uint64_t offset = action->action == ItemAction::Resume ? action->resumeOffset : 0;
            std::optional<NextItem> following = nextFolderItem(item->index + 1);
            complete = sendFolderFile(*item, shownName(nameOf(folderItem.relative), mRecord.names),
                                      offset, allowance, speedLimit, !following, counts);
            // The next header goes out behind the file, before the client says it has it: each
            // item then costs the client one round trip, not two. Its word for the file comes
            // first, then its word for the new item.
            if (complete && following)
                complete = sendHeader(*following) && receiveAction().has_value();
            else if (following && following->file >= 0)
                ::close(following->file);
            item = following;
            continue;
        }
        item = nextFolderItem(item->index + 1);
        complete = !item || sendHeader(*item);
    }
    if (item && item->file >= 0)
        ::close(item->file);
    // Every item is done and the client has had its say: nothing more is waited for.
    if (complete)
        mEndAwaited = true;
    logFolderEnd(complete, counts);
}

bool HLTransfer::sendFolderFile(const NextItem& item, std::string_view name, uint64_t offset,
                                DownloadAllowance& allowance, uint32_t speedLimit, bool last,
                                FolderCounts& counts) {
    // A resume sends the rest from the client's size; the whole file held already sends an
    // empty data fork, and one held longer than the file is no resume this file can answer.
    if (offset > item.size)
        return false;
    const uint32_t remaining = static_cast<uint32_t>(item.size - offset);
    const std::string header = flattenedFileHeader(name, remaining);
    if (!sendAll(sizeWord(static_cast<uint32_t>(header.size()) + remaining) + header,
                 remaining > 0))
        return false;
    mMeter.add(static_cast<uint32_t>(4 + header.size()));
    const uint32_t chunk = downloadChunkSize(remaining, mSendBufferSize);
    // Every file's last chunk is paced too: the next item follows it.
    if (!sendFileData(item.file, offset, item.size, chunk, allowance, speedLimit, !last).complete)
        return false;
    ++counts.files;
    counts.bytes += remaining;
    // After the last file the client says "next" once more, or only closes.
    if (last)
        awaitLastAction();
    return true;
}

void HLTransfer::awaitLastAction() {
    mEndAwaited = true;
    if (buffered() > 0)
        return;
    pollfd p{mSocket->handle(), POLLIN, 0};
    const auto wait = mFiles.timings().endPause;
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
        uint8_t scratch[kItemActionSize];
        (void)::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    }
}

// ---- folder upload ----

void HLTransfer::receiveFolder() {
    mMeter.start(mRecord.folderByteLimit.value_or(UINT32_MAX));
    FolderCounts counts;
    const int handle = mSocket->handle();
    // A client that speaks before it is asked follows the other reading of the dialogue: it is
    // refused before anything is written.
    uint8_t probe;
    const bool spoke = mSocket->tls() ? mSocket->tls()->pending() || mSocket->bytesAvailable() > 0
                                      : ::recv(handle, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    if (spoke) {
        logError("HLTransfer", __LINE__, "folder upload refused: the client sends first");
        return;
    }
    bool useRate;
    size_t maxDepth;
    {
        std::scoped_lock lock(mHost.serverLock());
        useRate = mHost.settings().useRate;
        maxDepth = mHost.settings().maxFolderDepth;
    }
    uint64_t limitLeft = mRecord.folderByteLimit.value_or(UINT64_MAX);
    const std::string& top = mRecord.localPath;
    const size_t slash = top.rfind('/');
    const std::string destination = top.substr(0, slash + 1);
    const std::string name = top.substr(slash + 1);

    // The folder is made (or opened) with the first item that reads right, so that a client
    // of the other reading leaves nothing behind.
    std::optional<UploadTree> tree;
    auto openTree = [&] {
        std::string why;
        if (auto opened = UploadTree::open(destination, mRecord.uploadFolder, name,
                                           mRecord.existingFolder, why))
            tree.emplace(std::move(*opened));
        else
            logError("HLTransfer", __LINE__, "could not open upload folder: %s", why.c_str());
        return tree.has_value();
    };
    const std::string next = itemActionBytes(ItemAction::Next);
    bool complete = sendAll(next);
    for (uint32_t i = 0; complete && i < mRecord.folderItemCount; ++i) {
        UploadItemHeader header;
        while (header.state == ReadState::NeedMore) {
            if (!fill(header.length))
                break;
            header = readUploadItemHeader(readAhead(), buffered());
        }
        if (header.state != ReadState::Complete) {
            if (header.otherLayout)
                logError("HLTransfer", __LINE__,
                         "folder upload refused: item paths in another layout");
            complete = false;
            break;
        }
        consume(header.length);
        // A modern client names items by the text it was shown; they are stored as a single
        // upload of that name would be.
        if (mRecord.names == NameForm::Modern)
            for (std::string& element : header.elements)
                element = storedName(element);
        ++counts.items;
        mMeter.add(0);
        if (!tree && !openTree()) {
            complete = false;
            break;
        }
        if (header.isFolder) {
            // Made when the path may name one; "next" either way.
            if (isUploadItemPath(header.elements, true, maxDepth))
                (void)tree->folderAt(header.elements);
            complete = sendAll(next);
            continue;
        }
        const ItemEnd end = receiveFolderFile(*tree, header, maxDepth, limitLeft, counts);
        complete = end != ItemEnd::Ended &&
                   (end == ItemEnd::Skipped || i + 1 == mRecord.folderItemCount || sendAll(next));
    }
    if (complete && !tree)
        complete = openTree(); // no item at all: the folder alone
    logFolderEnd(complete, counts);
    if (!complete)
        return;

    // The notices stay quiet about drop boxes, also one reached through a link.
    const std::string written = canonicalItemPath(top);
    bool credit = false;
    {
        std::scoped_lock lock(mHost.serverLock());
        if (!mHost.announceUpload(mRecord.clientSerial, written, mRecord.itemName, mMeter.speed()))
            return;
        credit = useRate && counts.bytes > 0;
    }
    if (credit)
        mHost.ratios().creditUpload(mRecord.login, counts.bytes);
}

HLTransfer::ItemEnd HLTransfer::receiveFolderFile(UploadTree& tree, const UploadItemHeader& header,
                                                  size_t maxDepth, uint64_t& limitLeft,
                                                  FolderCounts& counts) {
    std::optional<UploadTarget> target;
    if (isUploadItemPath(header.elements, false, maxDepth)) {
        const ItemPath folderElements(header.elements.begin(), header.elements.end() - 1);
        if (auto folder = tree.folderAt(folderElements)) {
            // The upload holds its whole folder: no other upload writes there, so only this
            // login's own partial files are resumed and nothing is held by another.
            PartialOwners& owners = mHost.coordinator().partialOwners();
            UploadAsker asker{mRecord.login, false, owners,
                              [](const std::string&) { return false; }};
            target = uploadTarget(folder->path, header.elements.back(), asker);
            if (target &&
                (target->folder != folder->identity || target->partialSize > kLargestLegacyFile))
                target.reset();
        }
    }
    if (!target)
        return sendAll(itemActionBytes(ItemAction::Next)) ? ItemEnd::Skipped : ItemEnd::Ended;
    const std::string ask = target->partialSize != 0
                                ? resumeActionBytes(static_cast<uint32_t>(target->partialSize))
                                : itemActionBytes(ItemAction::Send);
    if (!sendAll(ask) || !fill(4))
        return ItemEnd::Ended;
    const uint32_t size = get32(readAhead());
    consume(4);
    return receiveFlattenedItem(size, target->path + std::string(kPartialSuffix), *target,
                                limitLeft, counts);
}

HLTransfer::ItemEnd HLTransfer::receiveFlattenedItem(uint32_t size, const std::string& partialPath,
                                                     const UploadTarget& target,
                                                     uint64_t& limitLeft, FolderCounts& counts) {
    // The header, up to the first byte of the data fork, within the object: the size word is
    // where the next item begins, so nothing of the object may lie past it.
    FlattenedFileReader reader(static_cast<uint32_t>(target.partialSize));
    while (reader.state() == FlattenedFileReader::State::NeedMore && reader.consumed() < size) {
        if (!fill(1))
            return ItemEnd::Ended;
        const size_t within =
            static_cast<size_t>(std::min<uint64_t>(buffered(), size - reader.consumed()));
        consume(reader.feed(readAhead(), within));
    }
    const uint64_t forkSize = reader.dataForkSize();
    if (reader.state() != FlattenedFileReader::State::DataFork ||
        reader.consumed() + forkSize > size) {
        logError("HLTransfer", __LINE__, "folder upload ended: an item that is no flattened file");
        return ItemEnd::Ended;
    }
    // The client's announcement is a limit: a file past it ends the transfer unwritten.
    if (forkSize > limitLeft) {
        logError("HLTransfer", __LINE__, "folder upload ended: more bytes than announced");
        return ItemEnd::Ended;
    }
    limitLeft -= forkSize;

    mode_t mode;
    {
        std::scoped_lock lock(mHost.serverLock());
        mode = static_cast<mode_t>(mHost.settings().filePermissions);
    }
    std::string why;
    std::optional<PartialFile> file =
        PartialFile::open(partialPath, target.folder, target.partial, mode, why);
    if (!file) {
        logError("HLTransfer", __LINE__, "could not open upload file: %s", why.c_str());
        return ItemEnd::Ended;
    }
    if (file->created()) {
        std::scoped_lock lock(mHost.serverLock());
        mHost.coordinator().partialOwners().claim(file->handle(), mRecord.login);
    }

    // What was read ahead first, then straight from the connection into one buffer per receive.
    std::vector<uint8_t> buffer;
    uint64_t got = 0;
    while (got < forkSize) {
        const uint8_t* bytes = readAhead();
        size_t have = static_cast<size_t>(std::min<uint64_t>(buffered(), forkSize - got));
        if (have > 0) {
            consume(have);
        } else {
            buffer.resize(kUploadBufferSize);
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(buffer.size(), forkSize - got));
            ssize_t n = mSocket->receive(buffer.data(), want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return ItemEnd::Ended;
            bytes = buffer.data();
            have = static_cast<size_t>(n);
        }
        if (!writeAllAt(file->handle(), bytes, have, target.partialSize + got)) {
            logError("HLTransfer", __LINE__, "error writing upload file: %s",
                     errorText(errno).c_str());
            return ItemEnd::Ended;
        }
        got += have;
        mMeter.add(static_cast<uint32_t>(have));
    }
    // The object may go on past the data fork (a resource fork, padding): it is read and
    // dropped, within the announcement too.
    const uint64_t rest = size - (reader.consumed() + forkSize);
    if (rest > limitLeft || !discard(rest))
        return ItemEnd::Ended;
    limitLeft -= rest;

    const std::string finalPath = finalUploadPath(partialPath, reader.typeCode());
    if (file->rename(finalPath.substr(finalPath.rfind('/') + 1))) {
        std::scoped_lock lock(mHost.serverLock());
        mHost.coordinator().partialOwners().release(file->handle());
    }
    ++counts.files;
    counts.bytes += got;
    return ItemEnd::Moved;
}
