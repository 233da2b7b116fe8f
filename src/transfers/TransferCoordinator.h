// The bookkeeping of every transfer: requests waiting for their transfer connection, downloads
// running and queued, uploads running, and what ended. The request handlers add waiting
// records, the transfer connections claim them and are admitted, and the workers report their
// end here so the next queued download can start.
//
// Not thread-safe by itself: every call, from the loop thread or a worker thread, is made with
// the server lock held, and so are the calls it makes into workers and notices.
#pragma once

#include "files/BannerImage.h"
#include "files/FileIdentity.h"
#include "files/FolderWalk.h"
#include "files/PartialOwners.h"
#include "protocol/ItemNames.h"
#include "transfers/ProgressMeter.h"
#include "transfers/TransferReference.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

enum class TransferKind : int32_t {
    None = -1,       // not claimed yet, or ended
    Download = 0,    // a flattened file
    RawDownload = 1, // the data fork alone
    Upload = 2,
    Banner = 3,         // the server's banner, raw: neither queued nor counted
    FolderDownload = 4, // a folder's items, one after the other
    FolderUpload = 5,
};

inline bool isDownload(TransferKind kind) {
    return kind == TransferKind::Download || kind == TransferKind::RawDownload ||
           kind == TransferKind::FolderDownload;
}
inline bool isUpload(TransferKind kind) {
    return kind == TransferKind::Upload || kind == TransferKind::FolderUpload;
}

// An accepted request, from its reply until a transfer connection claims it; then the claiming
// worker's copy.
struct TransferRecord {
    uint64_t size = 0;          // download, banner: the file's size; upload: bytes already in
                                // the .hpf
    uint64_t offset = 0;        // download: where the client resumes; upload: 0
    uint64_t expectedTotal = 0; // upload: bytes the client will send; download: 0
    std::string localPath;      // download, banner: the file; upload: the partial file (name +
                                // ".hpf")
    std::string itemName;       // as the client sent it
    std::string login;          // the requester's account, for the ratios
    std::string userName;       // the requester's display name when the request was accepted
    uint16_t userId = 0;        // the requester
    uint64_t clientSerial = 0;  // the requester's session (HLClient::serial): user ids come
                                // round again, serials never do
    TransferKind kind = TransferKind::None;
    bool largeFiles = false; // the session was granted large files: 64-bit sizes, split forks
    NameForm names = NameForm::Stored; // how the session sees item names (folder item paths)
    uint32_t reference = 0;            // assigned by addWaiting
    int64_t waitingSince = 0;          // when addWaiting took it, on the coordinator's clock (µs)
    // upload: what the request saw, so that the transfer connection writes that file and no
    // other: the folder, and the partial file it resumes (none: a new one is made then).
    FileIdentity uploadFolder;
    std::optional<FileIdentity> resumedPartial;
    BannerFile banner; // banner: the file as it was announced
    // A folder transfer (localPath: the folder; size: every byte a download announced). A
    // download's items in the order they go out, fixed when it was accepted; an upload's
    // announced item count and data bytes (none when not announced), and the folder there it
    // adds to (none: it makes a new one; uploadFolder is then the folder that holds it).
    std::vector<FolderItem> folderItems;
    uint32_t folderItemCount = 0;
    std::optional<uint64_t> folderByteLimit;
    std::optional<FileIdentity> existingFolder;
};

// What the coordinator needs of a transfer worker. The worker owns its connection and its
// thread; the coordinator only points at it, from admission until the worker reports its end.
class TransferWorker {
public:
    virtual ~TransferWorker() = default;

    virtual const TransferRecord& record() const = 0;
    virtual const ProgressMeter& meter() const = 0;
    // The transfer connection has not been shut down or closed.
    virtual bool isOpen() const = 0;
    // Shuts the connection down; the worker then ends on its own and reports it. Called under
    // the server lock from any thread: a socket the loop owns is shut down through the loop.
    virtual void shutdown() = 0;
    // Starts the worker's thread; nothing when it has started already.
    virtual void start() = 0;
};

// Where the queue positions go: a transaction 211 with the reference (field 107) and the
// position (field 116) to the user with this id.
class TransferNotices {
public:
    virtual ~TransferNotices() = default;
    virtual void queuePosition(uint16_t userId, uint32_t reference, uint32_t position) = 0;
};

struct FinishedTransfers {
    uint32_t count = 0; // transfers that moved at least one byte
    uint64_t bytes = 0;
};

struct TransferLimits {
    uint32_t maxDownloads = 50; // running downloads; more wait in the queue
    uint32_t maxUploads = 50;   // running and waiting uploads; more are refused
    // Requests of one user that hold something without moving a byte: waiting records of
    // either kind and queued downloads. More are refused.
    uint32_t maxWaitingPerUser = 8;
    // A waiting record that no transfer connection has claimed by then is dropped.
    std::chrono::seconds waitingTime{180};
};

class TransferCoordinator {
public:
    // notices must outlive the coordinator. random draws the reference numbers and clock
    // dates the waiting records (tests hand in their own).
    TransferCoordinator(TransferNotices& notices, TransferLimits limits,
                        RandomWords random = systemRandomWord,
                        MeterClock clock = steadyMicroseconds);
    TransferCoordinator(const TransferCoordinator&) = delete;
    TransferCoordinator& operator=(const TransferCoordinator&) = delete;

    // New limits (the configuration was reloaded); they apply from the next admission on.
    void setLimits(TransferLimits limits) { mLimits = limits; }

    // Records an accepted request under a new reference and returns it; none when refused.
    // A download is refused while the user has one running and none queued; a queued one of
    // the user's is shut down instead (the new request replaces it). An upload is refused when
    // the running and waiting uploads fill max_upload. Either is refused when the user already
    // holds maxWaitingPerUser waiting records and open queued downloads (the one a download
    // replaces does not count); a refusal changes nothing. Expired records go first.
    std::optional<uint32_t> addWaiting(TransferRecord record);

    // The waiting record with this reference, removed from the list; none for 0, an unknown
    // number or a record older than waitingTime.
    std::optional<TransferRecord> claimTransfer(uint32_t reference);

    // Drops every waiting record older than waitingTime: a request whose client never
    // connects must not hold an upload slot or its user's share for ever. Housekeeping.
    void expireWaiting();

    // A connected download: running (false; the caller starts it) when a slot is free and the
    // user has no download running, else queued (true) with its position sent to the user.
    bool admitDownload(TransferWorker& worker);
    // The queue position a download of this user would get if it connected now; 0: it would
    // run at once.
    uint32_t positionIfConnected(uint16_t userId) const;
    void addRunningUpload(TransferWorker& worker);

    // A worker is done with its download: counted and removed. When it held a slot, the
    // first open queued downloads whose users have none running move into the free slots and
    // start (the others keep their order); then every queued download still open is told its
    // new position. A worker the coordinator does not hold is ignored, so a second report is
    // safe.
    void downloadEnded(TransferWorker& worker);
    void uploadEnded(TransferWorker& worker);

    // The user has left: their waiting records go, their downloads are shut down. A running
    // upload goes on receiving what the client has sent and ends on its own (or stalls).
    void dropUserTransfers(uint16_t userId);

    // Shuts down every running transfer that has stalled (housekeeping, every pass).
    void closeStalledTransfers();

    // One transfer line of the detailed user information, at most 1023 bytes: position 0 for
    // a running transfer, else the download's place in the queue (from 1).
    std::string transferStatusText(const TransferWorker& worker, uint32_t position) const;
    // Seconds until a running download is likely to end and free a slot: the smallest estimate
    // of the running downloads, 4294967295 when none can tell, 0 when none runs.
    uint32_t nextSpotSeconds() const;
    // The lines of one user's running and then queued downloads, and of its running uploads.
    std::string userDownloadsText(uint16_t userId) const;
    std::string userUploadsText(uint16_t userId) const;

    // Whether a waiting or running upload will write at this path (its partial file, or the
    // name it takes when complete; a folder upload: its folder or anything in it) or, for a
    // folder, anywhere inside it: nothing may be
    // deleted, renamed, moved or made there (a new folder, an alias, a rename or a move onto
    // the name) until the upload has ended. Paths compare by canonicalItemPath.
    bool uploadWritesUnder(const std::string& path) const;
    // Who started each partial file.
    PartialOwners& partialOwners() { return mPartialOwners; }
    const PartialOwners& partialOwners() const { return mPartialOwners; }
    // "download : <running downloads> / upload : <running uploads>".
    std::string countsText() const;

    const std::deque<TransferRecord>& waiting() const { return mWaiting; }
    const std::vector<TransferWorker*>& runningDownloads() const { return mRunningDownloads; }
    const std::deque<TransferWorker*>& downloadQueue() const { return mDownloadQueue; }
    const std::vector<TransferWorker*>& runningUploads() const { return mRunningUploads; }
    FinishedTransfers finishedDownloads() const { return mFinishedDownloads; }
    FinishedTransfers finishedUploads() const { return mFinishedUploads; }

private:
    bool referenceInUse(uint32_t reference) const;
    bool isExpired(const TransferRecord& record, int64_t now) const;
    bool hasRunningDownload(uint16_t userId) const;
    // Waiting records and open queued downloads of the user.
    size_t heldBy(uint16_t userId) const;
    void promoteQueued();
    void sendQueuePositions();

    TransferNotices& mNotices;
    TransferLimits mLimits;
    RandomWords mRandom;
    MeterClock mClock;
    std::deque<TransferRecord> mWaiting;            // oldest first
    std::vector<TransferWorker*> mRunningDownloads; // not owned
    std::deque<TransferWorker*> mDownloadQueue;     // first in, first out; not owned
    std::vector<TransferWorker*> mRunningUploads;   // not owned
    FinishedTransfers mFinishedDownloads;
    FinishedTransfers mFinishedUploads;
    PartialOwners mPartialOwners;
};
