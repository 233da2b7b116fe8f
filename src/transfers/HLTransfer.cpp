#include "transfers/HLTransfer.h"

#include "config/ServerConfig.h"
#include "files/BannerImage.h"
#include "files/FileTree.h"
#include "files/PartialFile.h"
#include "net/SocketError.h"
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
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMACR = 0x4D414352;

uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Kinds whose worker writes to the client and then waits for it to close.
bool sendsToClient(TransferKind kind) {
    return isDownload(kind) || kind == TransferKind::Banner;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

HLTransferSocket::HLTransferSocket(int handle, const sockaddr_in& peerAddress, HLTransfer& transfer)
    : AsyncTCPSocket(handle, peerAddress), mTransfer(transfer) {}

void HLTransferSocket::onReadable() {
    if (handshakeDone()) {
        // A queued download's client has nothing more to say: what it sends is dropped, and its
        // leaving ends the wait.
        uint8_t scratch[4096];
        ssize_t n = receive(scratch, sizeof scratch);
        if (n == 0 || (n < 0 && !wouldBlock(errno)))
            close();
        else if (n > 0 && mEarly.size() < mEarlyLimit)
            mEarly.append(reinterpret_cast<const char*>(scratch),
                          std::min(static_cast<size_t>(n), mEarlyLimit - mEarly.size()));
        return;
    }
    ssize_t n = receive(mHandshake.data() + mHandshakeCount, mHandshakeWanted - mHandshakeCount);
    if (n == 0 || (n < 0 && !wouldBlock(errno))) {
        close();
        return;
    }
    if (n < 0)
        return;
    mHandshakeCount += static_cast<size_t>(n);
    if (mHandshakeCount == kHelloSize)
        mHandshakeWanted = helloLength(mHandshake.data());
    if (handshakeDone())
        mTransfer.handshakeComplete(mHandshake.data());
}

void HLTransferSocket::onClosed() {
    mTransfer.closeInLoop();
}

HLTransfer::HLTransfer(TransferHost& host, HLFileServer& files, uint64_t serial, int handle,
                       const sockaddr_in& peerAddress)
    : mHost(host), mFiles(files), mSerial(serial), mAcceptedAt(std::chrono::steady_clock::now()),
      mSocket(std::make_unique<HLTransferSocket>(handle, peerAddress, *this)),
      mMeter(steadyMicroseconds, files.timings().stall) {}

HLTransfer::~HLTransfer() {
    BThread::join();
}

void HLTransfer::shutdown() {
    if (!mOpen.exchange(false))
        return;
    Stage stage = mStage.load();
    if (stage == Stage::Running) {
        // The worker's blocking calls return at once, and so does its pause, which watches the
        // descriptor; it closes the descriptor itself.
        if (mHandleLive)
            ::shutdown(mSocket->handle(), SHUT_RDWR);
    } else if (stage != Stage::Ended) {
        mFiles.postToTransfer(mSerial, [](HLTransfer& transfer) {
            if (transfer.stage() != Stage::Running && transfer.socket().handle() >= 0)
                transfer.socket().close();
        });
    }
}

void HLTransfer::start() {
    // Promotion may happen on any worker's thread; the socket is the loop's to hand over.
    mFiles.postToTransfer(mSerial, [](HLTransfer& transfer) { transfer.startWorker(); });
}

void HLTransfer::handshakeComplete(const uint8_t* bytes) {
    const TransferHello hello = parseTransferHello(bytes);
    std::scoped_lock lock(mHost.serverLock());
    std::optional<TransferRecord> claimed;
    if (hello.namesTransfer())
        claimed = mHost.coordinator().claimTransfer(hello.reference);
    if (!claimed) {
        // Nothing is sent: a wrong number learns nothing about the right ones.
        mSocket->close();
        return;
    }
    mRecord = std::move(*claimed);
    // Large-file flags need the session's grant; a digest was never offered. Such a connection
    // ends before a byte of its file is read or sent.
    if (((hello.flags & kLargeFileFlags) && !mRecord.largeFiles) || (hello.flags & FlagDigest)) {
        mSocket->close();
        return;
    }
    mSplitForks = (hello.flags & FlagLargeFile) != 0;
    if (mRecord.kind == TransferKind::Banner) {
        startWorker();
        return;
    }
    // A folder download's client sends its opening action with the handshake: should the
    // download wait in the queue, the socket keeps it for the worker.
    if (mRecord.kind == TransferKind::FolderDownload)
        mSocket->keepEarlyBytes(kItemActionSize);
    if (isDownload(mRecord.kind)) {
        if (mHost.coordinator().admitDownload(*this))
            mStage = Stage::Queued;
        else
            startWorker();
        return;
    }
    if (uint64_t announced = hello.announced();
        announced != 0 && mRecord.kind == TransferKind::Upload)
        mRecord.expectedTotal = announced;
    mHost.coordinator().addRunningUpload(*this);
    startWorker();
}

void HLTransfer::closeInLoop() {
    Stage stage = mStage.load();
    if (stage == Stage::Running || stage == Stage::Ended)
        return;
    mOpen = false;
    std::scoped_lock lock(mHost.serverLock());
    mHandleLive = false;
    finish();
}

void HLTransfer::startWorker() {
    Stage stage = mStage.load();
    if (stage == Stage::Running || stage == Stage::Ended || !mOpen.load())
        return; // a shutdown asked for meanwhile closes it
    mStage = Stage::Running;
    try {
        mSocket->setNonBlocking(false); // leaves the loop
        BThread::start();
    } catch (const std::exception& e) {
        logError("HLTransfer", __LINE__, "could not start a transfer: %s", e.what());
        mOpen = false;
        mSocket->TCPSocket::close();
        mHandleLive = false;
        finish();
    }
}

void HLTransfer::finish() {
    if (!mReported) {
        mReported = true;
        if (isDownload(mRecord.kind))
            mHost.coordinator().downloadEnded(*this);
        else if (isUpload(mRecord.kind))
            mHost.coordinator().uploadEnded(*this);
    }
    mStage = Stage::Ended;
    mFiles.transferEnded(*this);
}

bool HLTransfer::pause(std::chrono::microseconds d) {
    using std::chrono::steady_clock;
    const int handle = mSocket->handle();
    const auto deadline = steady_clock::now() + d;
    uint8_t scratch[512];
    // In slices, so that a shutdown is seen within one even if its wake were missed.
    constexpr std::chrono::microseconds kSlice{100'000};
    while (mOpen.load()) {
        auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return true;
        left = std::min(left, kSlice);
        timespec wait{0, static_cast<long>(left.count() * 1000)};
        // A folder transfer's client speaks between items: its words are kept, and only its
        // close (or a failure) ends the pause.
        pollfd p{handle, static_cast<short>(mKeepsInput ? POLLRDHUP : POLLIN), 0};
        int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && mKeepsInput)
            return false;
        if (ready > 0) {
            // The client has nothing to say here: what it sends is dropped, and its close (or a
            // reset, or the shutdown's hang-up) ends the transfer.
            ssize_t n = ::recv(handle, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !wouldBlock(errno)))
                return false;
        }
    }
    return false;
}

void HLTransfer::closeHandle() {
    {
        std::scoped_lock lock(mHost.serverLock());
        mHandleLive = false;
    }
    // Without the lock: a lingering close may wait for the client. A transfer that was shut
    // down (its user left, the server stops) does not wait.
    if (!mOpen.load())
        mSocket->setLinger(false);
    mSocket->TCPSocket::close();
}

void HLTransfer::run() {
    // sendfile has no MSG_NOSIGNAL: a client that leaves mid-chunk must end this transfer with
    // EPIPE, not raise a signal that ends the process hosting the server. A blocked SIGPIPE
    // stays pending on this thread and goes with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const TransferKind kind = mRecord.kind;
    {
        // A folder download's line says what it holds.
        const std::string detail = kind == TransferKind::FolderDownload
                                       ? std::to_string(mRecord.folderItems.size()) + " items, " +
                                             std::to_string(mRecord.size) + " bytes"
                                       : std::string();
        std::scoped_lock lock(mHost.serverLock());
        if (std::optional<OwnerSubject> owner = mHost.ownerSubject(mRecord.clientSerial)) {
            if (isDownload(kind))
                logDownload(owner->view(), mRecord.itemName, detail);
            else if (isUpload(kind))
                logUpload(owner->view(), mRecord.itemName);
        }
    }
    try {
        if (mOpen.load()) {
            if (kind == TransferKind::FolderDownload)
                sendFolder();
            else if (kind == TransferKind::FolderUpload)
                receiveFolder();
            else if (isDownload(kind))
                sendDownload();
            else if (mRecord.kind == TransferKind::Banner)
                sendBanner();
            else
                receiveUpload();
        }
    } catch (const std::exception& e) {
        logError("HLTransfer", __LINE__, "transfer failed: %s", e.what());
    } catch (...) {
        logError("HLTransfer", __LINE__, "transfer failed");
    }
    if (sendsToClient(mRecord.kind)) {
        {
            std::scoped_lock lock(mHost.serverLock());
            mReported = true;
            if (isDownload(mRecord.kind))
                mHost.coordinator().downloadEnded(*this);
        }
        // The last bytes may still be on their way: say that nothing more follows and give
        // the client a moment to read them and close first.
        mSocket->setLinger(true);
        mSocket->shutdownWrite();
        if (!mEndAwaited)
            pause(mFiles.timings().endPause);
    }
    closeHandle();
    std::scoped_lock lock(mHost.serverLock());
    finish();
}

void HLTransfer::sendDownload() {
    const uint64_t size = mRecord.size;
    const uint64_t remaining = size - std::min(mRecord.offset, size);
    if (mRecord.kind == TransferKind::Download && !mSplitForks && remaining > UINT32_MAX) {
        logError("HLTransfer", __LINE__,
                 "a download of 4 GB or more needs large-file mode on its connection");
        return;
    }
    mMeter.start(remaining);

    FileHandle file(::open(mRecord.localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        logError("HLTransfer", __LINE__, "error opening download file: %s",
                 errorText(errno).c_str());
        return;
    }
    const uint32_t chunk = downloadChunkSize(remaining, mSocket->sendBufferSize());
    if (mRecord.kind == TransferKind::Download) {
        std::string header = flattenedFileHeader(mRecord.itemName, remaining, mSplitForks);
        try {
            mSocket->writeAll(header.data(), header.size());
        } catch (const socket_error&) {
            return;
        }
    }

    DownloadAllowance allowance;
    uint32_t speedLimit = 0;
    if (!beginSending(allowance, speedLimit))
        return;
    const DataSent sent =
        sendFileData(file.get(), mRecord.offset, size, chunk, allowance, speedLimit);
    std::scoped_lock lock(mHost.serverLock());
    logTransferEnd(mHost, mRecord, sent.complete ? "end_D/L" : "stop_D/L");
}

bool HLTransfer::beginSending(DownloadAllowance& allowance, uint32_t& speedLimit) {
    bool useRate = false;
    {
        std::scoped_lock lock(mHost.serverLock());
        useRate = mHost.settings().useRate;
        speedLimit = mHost.settings().maxDownloadSpeed;
    }
    // The credit file's I/O runs under the login's own lock, never under the server lock.
    allowance = DownloadAllowance{};
    if (!useRate)
        return true;
    std::optional<DownloadAllowance> begun = mHost.ratios().beginDownload(mRecord.login);
    if (!begun) {
        std::scoped_lock lock(mHost.serverLock());
        mHost.disconnectForRatio(mRecord.clientSerial);
        return false;
    }
    allowance = *begun;
    return true;
}

HLTransfer::DataSent HLTransfer::sendFileData(int file, uint64_t position, uint64_t size,
                                              uint32_t chunk, DownloadAllowance& allowance,
                                              uint32_t speedLimit, bool paceLast) {
    const RatioStore& ratios = mHost.ratios();
    while (position < size) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, size - position));
        // Paid before it leaves: a chunk the allowance cannot cover is never sent.
        if (!ratios.chargeChunk(allowance, mRecord.login, n, position + n >= size)) {
            std::scoped_lock lock(mHost.serverLock());
            mHost.disconnectForRatio(mRecord.clientSerial);
            break;
        }
        mMeter.tick();
        off_t at = static_cast<off_t>(position);
        uint32_t sent = 0;
        while (sent < n) {
            ssize_t r = mSocket->sendFile(file, &at, n - sent);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break; // the client went, or the file ended early
            sent += static_cast<uint32_t>(r);
        }
        if (sent < n)
            ratios.refundChunk(allowance, mRecord.login, n - sent);
        if (sent == 0)
            break;
        position += sent;
        mMeter.add(sent);
        if (sent < n)
            break;
        if (position < size || paceLast) {
            auto wait =
                downloadPause(speedLimit, n, std::chrono::microseconds(mMeter.lastChunkMicros()));
            if (wait.count() > 0 && !pause(wait))
                break;
        }
    }
    return {position, position >= size};
}

void HLTransfer::sendBanner() {
    // O_NONBLOCK: a fifo put in its place must not hold the worker; it is refused below.
    FileHandle file(::open(mRecord.localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Only the file that was announced, whole and still an image: the client reads exactly
    // the size it was told, and a banner changed since would break it.
    std::optional<BannerFile> now = file.get() >= 0 ? bannerFileOf(file.get()) : std::nullopt;
    char first[kBannerSignatureSize];
    ssize_t read = now ? ::pread(file.get(), first, sizeof first, 0) : -1;
    if (!now || *now != mRecord.banner || read <= 0 ||
        bannerTypeOf({first, static_cast<size_t>(read)}) == BannerType::None) {
        logError("HLTransfer", __LINE__, "the banner %s has changed since it was announced",
                 mRecord.localPath.c_str());
        return;
    }
    const uint64_t size = now->size;
    mMeter.start(size);
    // No stall check sees a banner: a client that stops reading fails the send instead.
    const int handle = mSocket->handle();
    timeval limit{static_cast<time_t>(mFiles.timings().stall.count()), 0};
    ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    off_t at = 0;
    while (static_cast<uint64_t>(at) < size) {
        mMeter.tick();
        ssize_t r = mSocket->sendFile(file.get(), &at, static_cast<size_t>(size - at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        mMeter.add(static_cast<uint64_t>(r));
    }
}

void HLTransfer::receiveUpload() {
    mMeter.start(mRecord.expectedTotal);
    std::vector<uint8_t> buffer(kUploadBufferSize);

    // The header, up to the first byte of the data fork; what arrived past it is data.
    FlattenedFileReader reader(mRecord.size, mSplitForks,
                               mRecord.largeFiles ? kLargestFile : kLargestLegacyFile);
    size_t filled = 0;
    size_t taken = 0;
    while (reader.state() == FlattenedFileReader::State::NeedMore) {
        ssize_t n = mSocket->receive(buffer.data(), buffer.size());
        if (n <= 0)
            break;
        filled = static_cast<size_t>(n);
        taken = reader.feed(buffer.data(), filled);
    }
    if (reader.state() == FlattenedFileReader::State::Malformed)
        return;
    if (reader.state() == FlattenedFileReader::State::NeedMore) {
        std::scoped_lock lock(mHost.serverLock());
        logTransferEnd(mHost, mRecord, "stop_U/L");
        return;
    }
    uint64_t consumed = reader.consumed();
    mMeter.add(consumed);

    mode_t mode;
    bool useRate;
    {
        std::scoped_lock lock(mHost.serverLock());
        mode = static_cast<mode_t>(mHost.settings().filePermissions);
        useRate = mHost.settings().useRate;
    }
    // Only the file the request saw: a link, a folder or another file put in its place since
    // is never written through.
    std::string why;
    std::optional<PartialFile> file = PartialFile::open(mRecord.localPath, mRecord.uploadFolder,
                                                        mRecord.resumedPartial, mode, why);
    if (!file) {
        logError("HLTransfer", __LINE__, "could not open upload file: %s", why.c_str());
        return;
    }
    if (file->created()) {
        std::scoped_lock lock(mHost.serverLock());
        mHost.coordinator().partialOwners().claim(file->handle(), mRecord.login);
    }

    // The data fork: what each receive brings is written with one call.
    const uint64_t forkSize = reader.dataForkSize();
    uint64_t got = 0;
    std::vector<uint8_t> tail; // stream bytes past the data fork that arrived with it
    size_t pending = filled - taken;
    if (pending > 0)
        std::memmove(buffer.data(), buffer.data() + taken, pending);
    while (got < forkSize) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), forkSize - got));
        size_t have = 0;
        if (pending > 0) {
            have = std::min(pending, want);
            if (pending > want)
                tail.assign(buffer.begin() + static_cast<ptrdiff_t>(want),
                            buffer.begin() + static_cast<ptrdiff_t>(pending));
            pending = 0;
        } else {
            ssize_t n = mSocket->receive(buffer.data(), want);
            if (n <= 0)
                break;
            have = static_cast<size_t>(n);
        }
        if (!writeAllAt(file->handle(), buffer.data(), have, mRecord.size + got)) {
            logError("HLTransfer", __LINE__, "error writing upload file: %s",
                     errorText(errno).c_str());
            return;
        }
        got += have;
        consumed += have;
        mMeter.add(have);
    }
    const bool complete = got == forkSize;

    // A resource fork after the data fork is read and dropped, as far as the client announced.
    if (complete && consumed < mRecord.expectedTotal) {
        uint8_t header[16];
        size_t fromTail = std::min(tail.size(), sizeof header);
        std::memcpy(header, tail.data(), fromTail);
        size_t have = fromTail + receiveUpTo(*mSocket, header + fromTail, sizeof header - fromTail);
        if (have == sizeof header && bigEndian32(header) == kMACR) {
            consumed += sizeof header;
            uint64_t skip = forkLength(header, mSplitForks);
            uint64_t inTail = std::min<uint64_t>(tail.size() - fromTail, skip);
            consumed += inTail;
            skip -= inTail;
            while (skip > 0) {
                size_t n =
                    receiveUpTo(*mSocket, buffer.data(),
                                static_cast<size_t>(std::min<uint64_t>(buffer.size(), skip)));
                if (n == 0)
                    break;
                skip -= n;
                consumed += n;
            }
        }
    }

    // Only a whole stream takes the item's name, and never the place of an item that appeared
    // meanwhile (the partial file then keeps its name, and its owner).
    bool renamed = false;
    if (complete && consumed >= mRecord.expectedTotal) {
        std::string finalPath = finalUploadPath(mRecord.localPath, reader.typeCode());
        renamed = file->rename(finalPath.substr(finalPath.rfind('/') + 1));
    }

    // The notices stay quiet about drop boxes, also one reached through a link.
    const std::string written = canonicalItemPath(mRecord.localPath);

    bool credit = false;
    {
        std::scoped_lock lock(mHost.serverLock());
        if (renamed)
            mHost.coordinator().partialOwners().release(file->handle());
        logTransferEnd(mHost, mRecord, complete ? "end_U/L" : "stop_U/L");
        if (!complete ||
            !mHost.announceUpload(mRecord.clientSerial, written, mRecord.itemName, mMeter.speed()))
            return;
        credit = useRate && got > 0;
    }
    // Only what this transfer brought counts (a "resume" that sends nothing earns nothing).
    // The credit file has a lock of its own; the loop need not wait for its write.
    if (credit)
        mHost.ratios().creditUpload(mRecord.login, got);
}
