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

class HLFileServer;
class HLTransfer;
class TransferHost;

// The loop-thread side of a transfer connection: the handshake and, while a download waits in
// the queue, watching for its client to go.
class HLTransferSocket : public AsyncTCPSocket {
public:
    HLTransferSocket(int handle, const sockaddr_in& peerAddress, HLTransfer& transfer);

    void onReadable() override;
    void onClosed() override;

    bool handshakeDone() const noexcept { return mHandshakeCount == mHandshakeWanted; }

private:
    HLTransfer& mTransfer;
    std::array<uint8_t, kLongHelloSize> mHandshake{};
    size_t mHandshakeCount = 0;
    size_t mHandshakeWanted = kHelloSize; // the long hello's once the first 16 bytes ask for it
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
    // The worker is done: its end is reported and the file server told to destroy it. Under
    // the server lock.
    void finish();
    // Worker thread: waits up to d while watching the connection. True when d has passed;
    // false at once when the client closes it (or it fails) or the transfer is shut down.
    // What the client sends meanwhile is dropped.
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
};
