// One transfer connection on the transfer port and the worker that moves its file.
//
// A connection starts on the loop thread, which assembles its hello (TransferHello.h: 16 bytes,
// or 24 with the large-file length) and claims the waiting record the reference names. A
// download is then admitted (running or queued); an upload and a banner run at once. Large-file
// flags from a session not granted large files close the connection before anything is read or
// sent. A running transfer
// leaves the loop: its socket turns blocking and belongs to the worker's own thread until the
// worker is done, which then reports its end to the coordinator and hands itself back to the
// file server, whose loop-thread task joins and destroys it.
//
// Threads: the loop thread owns the socket until start; the worker thread owns it from then on.
// Anyone else (the coordinator, under the server lock) only asks for a shutdown, which for a
// running transfer shuts the descriptor down, and otherwise goes through the loop. The record
// is written before the worker starts and read afterwards; the meter is atomic.
#pragma once

#include "net/AsyncTCPSocket.h"
#include "net/BThread.h"
#include "transfers/ProgressMeter.h"
#include "transfers/TransferCoordinator.h"
#include "transfers/TransferHello.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class HLFileServer;
class HLTransfer;
class TransferHost;
class UploadTree;
struct ActionRead;
struct DownloadAllowance;
struct UploadItemHeader;
struct UploadTarget;

// The loop-thread side of a transfer connection: the handshake and, while a download waits in
// the queue, watching for its client to go.
class HLTransferSocket : public AsyncTCPSocket {
public:
    HLTransferSocket(int handle, const sockaddr_in& peerAddress, HLTransfer& transfer);

    void onReadable() override;
    void onClosed() override;

    bool handshakeDone() const noexcept { return mHandshakeCount == mHandshakeWanted; }
    // Bytes after the handshake that a queued transfer keeps for its worker (a folder
    // download's opening action) instead of dropping them; at most limit bytes are kept.
    void keepEarlyBytes(size_t limit) noexcept { mEarlyLimit = limit; }
    // What was kept; the worker thread takes it once it owns the socket.
    std::string takeEarlyBytes() { return std::move(mEarly); }

private:
    HLTransfer& mTransfer;
    std::array<uint8_t, kLongHelloSize> mHandshake{};
    size_t mHandshakeCount = 0;
    size_t mHandshakeWanted = kHelloSize; // the long hello's once the first 16 bytes ask for it
    size_t mEarlyLimit = 0;
    std::string mEarly;
};

class HLTransfer final : public TransferWorker, private BThread {
public:
    enum class Stage {
        Handshake, // registered with the loop, handshake incomplete
        Queued,    // a claimed download waiting for a slot; still in the loop
        Running,   // the worker thread owns the socket
        Ended,     // reported; waiting to be destroyed
    };

    HLTransfer(TransferHost& host, HLFileServer& files, uint64_t serial, int handle,
               const sockaddr_in& peerAddress);
    ~HLTransfer() override;

    uint64_t serial() const noexcept { return mSerial; }
    Stage stage() const noexcept { return mStage.load(); }
    HLTransferSocket& socket() noexcept { return *mSocket; }
    // When the connection was accepted (steady clock), for the handshake time-out.
    std::chrono::steady_clock::time_point acceptedAt() const noexcept { return mAcceptedAt; }

    // TransferWorker (under the server lock).
    const TransferRecord& record() const override { return mRecord; }
    const ProgressMeter& meter() const override { return mMeter; }
    bool isOpen() const override { return mOpen.load(); }
    void shutdown() override;
    void start() override;

    // Loop thread: the whole hello is in (helloLength(hello) bytes).
    void handshakeComplete(const uint8_t* hello);
    // Loop thread: the connection closed (or is closed now) before the worker ran.
    void closeInLoop();
    // Loop thread: takes the socket out of the loop and starts the worker thread.
    void startWorker();
    // Loop thread, without the server lock: waits for the worker thread to return.
    void joinWorker() { BThread::join(); }

private:
    void run() override;
    void sendDownload();
    void sendBanner();
    void receiveUpload();

    // What a download needs before its first chunk: the speed limit, and the allowance when
    // ratios are on (unlimited otherwise). False when the user has no readable credit: the
    // user has been disconnected and nothing may be sent.
    bool beginSending(DownloadAllowance& allowance, uint32_t& speedLimit);
    struct DataSent {
        uint64_t position = 0; // where the file's data went up to
        bool complete = false; // position reached the end
    };
    // Sends the bytes of the open file from position to size in chunks of chunk bytes, each
    // paid for by the allowance (the last one of the file free as the ratios say) and paced to
    // speedLimit, the last one too when paceLast (more follows it on the connection). A chunk
    // the allowance cannot pay disconnects the user.
    DataSent sendFileData(int file, uint64_t position, uint64_t size, uint32_t chunk,
                          DownloadAllowance& allowance, uint32_t speedLimit, bool paceLast = false);

    // Folder transfers (HLTransferFolders.cpp): the item dialogue on this connection.
    struct FolderCounts {
        uint32_t items = 0; // item headers handled
        uint32_t files = 0; // files moved whole
        uint64_t bytes = 0; // data fork bytes moved
    };
    enum class ItemEnd { Skipped, Moved, Ended };
    void sendFolder();
    void receiveFolder();
    // Download: the next item from index on that can go out (a file is opened now; one gone
    // since the walk is passed over); none past the last.
    struct NextItem {
        size_t index = 0;
        int file = -1; // open, for a file; the caller closes it
        uint64_t size = 0;
    };
    std::optional<NextItem> nextFolderItem(size_t index);
    // Download: sends a file whose header went out and that the client asked for (offset: the
    // bytes it holds); false when the transfer must end.
    bool sendFolderFile(const NextItem& item, std::string_view name, uint64_t offset,
                        DownloadAllowance& allowance, uint32_t speedLimit, bool last,
                        FolderCounts& counts);
    // Upload: the file item of this header (paths at most maxDepth deep), within limitLeft
    // more data bytes.
    ItemEnd receiveFolderFile(UploadTree& tree, const UploadItemHeader& header, size_t maxDepth,
                              uint64_t& limitLeft, FolderCounts& counts);
    // Upload: the flattened file of size bytes the client sends for target into its partial
    // file at partialPath.
    ItemEnd receiveFlattenedItem(uint32_t size, const std::string& partialPath,
                                 const UploadTarget& target, uint64_t& limitLeft,
                                 FolderCounts& counts);
    // The connection's bytes through a read-ahead buffer, which begins with what the socket
    // kept while the transfer waited. fill: at least n bytes are buffered (false when the
    // connection ends first); discard: n bytes of the stream are dropped.
    bool fill(size_t n);
    size_t buffered() const { return mReadAheadEnd - mReadAheadAt; }
    const uint8_t* readAhead() const { return mReadAhead.data() + mReadAheadAt; }
    void consume(size_t n) { mReadAheadAt += n; }
    bool discard(uint64_t n);
    // more: further bytes follow at once, so the kernel may hold these to send them together.
    bool sendAll(std::string_view bytes, bool more = false);
    // The client's next action; none when the connection ends or sends no valid one.
    std::optional<ActionRead> receiveAction();
    // After the last item of a download: up to the end pause for the client's last action or
    // its close.
    void awaitLastAction();
    void logFolderEnd(bool complete, const FolderCounts& counts);
    // The worker is done: its end is reported and the file server told to destroy it. Under
    // the server lock.
    void finish();
    // Worker thread: waits up to d while watching the connection. True when d has passed;
    // false at once when the client closes it (or it fails) or the transfer is shut down.
    // What the client sends meanwhile is dropped, but for a folder transfer, which keeps it.
    bool pause(std::chrono::microseconds d);
    // Worker thread: closes the descriptor under the server lock, so that a shutdown from
    // another thread never reaches a number the system has handed out again.
    void closeHandle();

    TransferHost& mHost;
    HLFileServer& mFiles;
    const uint64_t mSerial;
    const std::chrono::steady_clock::time_point mAcceptedAt;
    std::unique_ptr<HLTransferSocket> mSocket;
    TransferRecord mRecord;
    ProgressMeter mMeter;
    bool mSplitForks = false; // the hello asked for large-file mode; set before the thread runs
    std::atomic<Stage> mStage{Stage::Handshake};
    std::atomic<bool> mOpen{true};
    bool mHandleLive = true; // the worker has not closed the descriptor; under the server lock
    bool mReported = false;  // the coordinator has been told of the end; under the server lock
    // Folder transfers: bytes read from the connection ahead of what was asked for; the worker
    // thread's.
    std::vector<uint8_t> mReadAhead;
    size_t mReadAheadAt = 0;  // the first byte not taken
    size_t mReadAheadEnd = 0; // past the last byte received
    bool mEndAwaited = false; // a folder download has seen its client's last word already
    bool mKeepsInput = false; // a folder transfer: pauses leave the client's bytes unread
    int mSendBufferSize = 0;  // a folder download's, read once
};
