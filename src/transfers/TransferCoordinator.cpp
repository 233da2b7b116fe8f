/*
 * Admits, queues and retires transfers by moving them between lists. A request enters through
 * addWaiting as a record and leaves through claimTransfer; the worker then carrying it comes back
 * as a pointer through admitDownload or addRunningUpload and stays listed until downloadEnded or
 * uploadEnded. Shutting a worker down leaves the lists alone, so a closed worker keeps its slot or
 * place until that report, and the open checks here allow for it. A running download's end
 * promotes queued ones and then renumbers the queue. The text methods and uploadWritesUnder only
 * read the same lists.
 */
#include "transfers/TransferCoordinator.h"

#include "files/FileTree.h"
#include "files/SizeText.h"

#include <algorithm>
#include <cstdio>

namespace {

// Caps one transfer's entry, not the joined text of a user's transfers.
constexpr size_t kMaxStatusText = 1023;

// The kind is tested as well because a record with kind None still has a userId, 0 by default,
// that would otherwise match a user with that number.
bool belongsTo(TransferWorker* worker, uint16_t userId) {
    const TransferRecord& record = worker->record();
    return record.kind != TransferKind::None && record.userId == userId;
}

// A template because the running lists are vectors and the queue is a deque. Erasing keeps the
// order of the rest, which the queue positions depend on, and the result tells downloadEnded which
// list held the worker.
template <typename List> bool removeFrom(List& list, TransferWorker* worker) {
    auto found = std::find(list.begin(), list.end(), worker);
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

// A transfer that ended before its first byte, such as a queued download that was replaced, leaves
// the totals unchanged.
void count(FinishedTransfers& finished, const TransferWorker& worker) {
    uint64_t done = worker.meter().done();
    if (done > 0) {
        finished.count += 1;
        finished.bytes += done;
    }
}

// A total of 0 gives 0.0% instead of a division by zero; 333 of 1000 gives 33.3%.
std::string percentText(uint64_t done, uint64_t total) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  total == 0 ? 0.0
                             : static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return text;
}

} // namespace

TransferCoordinator::TransferCoordinator(TransferNotices& notices, TransferLimits limits,
                                         RandomWords random, MeterClock clock)
    : mNotices(notices), mLimits(limits), mRandom(std::move(random)), mClock(std::move(clock)) {}

bool TransferCoordinator::referenceInUse(uint32_t reference) const {
    // Workers' numbers too: a queue notice names its download by the number alone.
    auto named = [reference](TransferWorker* w) { return w->record().reference == reference; };
    return std::any_of(mWaiting.begin(), mWaiting.end(),
                       [reference](const TransferRecord& r) { return r.reference == reference; }) ||
           std::any_of(mRunningDownloads.begin(), mRunningDownloads.end(), named) ||
           std::any_of(mDownloadQueue.begin(), mDownloadQueue.end(), named) ||
           std::any_of(mRunningUploads.begin(), mRunningUploads.end(), named);
}

// The limit is in seconds and the clock in microseconds: 180 s becomes 180,000,000, and a record
// of exactly that age has expired.
bool TransferCoordinator::isExpired(const TransferRecord& record, int64_t now) const {
    auto age = std::chrono::duration_cast<std::chrono::microseconds>(mLimits.waitingTime);
    return now - record.waitingSince >= age.count();
}

// A running worker that was shut down still counts until downloadEnded removes it, so its user
// cannot start a second download in between.
bool TransferCoordinator::hasRunningDownload(uint16_t userId) const {
    return std::any_of(mRunningDownloads.begin(), mRunningDownloads.end(),
                       [userId](TransferWorker* w) { return belongsTo(w, userId); });
}

// Waiting records of every kind count, banners included. Closed queue entries do not, so a
// replaced download stops using up its user's share at once.
size_t TransferCoordinator::heldBy(uint16_t userId) const {
    auto waiting = std::count_if(mWaiting.begin(), mWaiting.end(),
                                 [userId](const TransferRecord& r) { return r.userId == userId; });
    auto queued = std::count_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                [userId](auto* w) { return belongsTo(w, userId) && w->isOpen(); });
    return static_cast<size_t>(waiting + queued);
}

std::optional<uint32_t> TransferCoordinator::addWaiting(TransferRecord record) {
    // Must come before the checks below, or dead records would still fill upload slots and the
    // user's share.
    expireWaiting();
    const uint16_t user = record.userId;
    TransferWorker* replaced = nullptr;
    if (isDownload(record.kind)) {
        auto mine = [user](TransferWorker* w) { return belongsTo(w, user); };
        // Any queued entry of the user, even a closed one, skips the running check; only an open
        // one is replaced and discounted below.
        if (std::any_of(mDownloadQueue.begin(), mDownloadQueue.end(), mine)) {
            // One shut down already only waits for its worker to report: replace an open one.
            auto open = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                     [&mine](TransferWorker* w) { return mine(w) && w->isOpen(); });
            if (open != mDownloadQueue.end())
                replaced = *open;
        } else if (hasRunningDownload(user)) {
            return std::nullopt;
        }
    } else if (isUpload(record.kind)) {
        // A waiting upload holds its slot until its client connects, its user leaves or it
        // expires.
        size_t uploads =
            mRunningUploads.size() + std::count_if(mWaiting.begin(), mWaiting.end(),
                                                   [](const auto& r) { return isUpload(r.kind); });
        // With a limit of 50, 30 running and 20 waiting uploads refuse the next one.
        if (uploads >= mLimits.maxUploads)
            return std::nullopt;
    } else if (record.kind == TransferKind::Banner) {
        // Small and sent at once: it holds only a share of its user's waiting records.
    } else {
        return std::nullopt;
    }
    // With a limit of 8, a user holding 8 is refused, but passes if one of them is the download
    // being replaced, as 7 remain. The subtraction cannot go below zero: the replaced entry is
    // open and queued, so heldBy has counted it.
    if (heldBy(user) - (replaced ? 1 : 0) >= mLimits.maxWaitingPerUser)
        return std::nullopt;
    // The new request replaces the queued one, which ends when its worker reports.
    if (replaced)
        replaced->shutdown();
    // Drawn while the replaced worker is still queued, so referenceInUse keeps its number from
    // being given out again.
    record.reference =
        newTransferReference([this](uint32_t r) { return referenceInUse(r); }, mRandom);
    // Stamped at the moment of appending, which keeps the list oldest first.
    record.waitingSince = mClock();
    mWaiting.push_back(std::move(record));
    return mWaiting.back().reference;
}

std::optional<TransferRecord> TransferCoordinator::claimTransfer(uint32_t reference) {
    if (reference == 0)
        return std::nullopt;
    auto found = std::find_if(mWaiting.begin(), mWaiting.end(), [reference](const auto& r) {
        return r.kind != TransferKind::None && r.reference == reference;
    });
    if (found == mWaiting.end())
        return std::nullopt;
    // Moved out before the erase, which destroys the element.
    TransferRecord record = std::move(*found);
    mWaiting.erase(found);
    // Checked here too, since a record may have aged past the limit after the last expireWaiting.
    // It is already off the list, so a late claim also uses it up.
    if (isExpired(record, mClock()))
        return std::nullopt;
    return record;
}

void TransferCoordinator::expireWaiting() {
    int64_t now = mClock();
    std::erase_if(mWaiting, [this, now](const TransferRecord& r) { return isExpired(r, now); });
}

// The list keeps the worker's address, so the worker must stay alive until downloadEnded has
// removed it.
bool TransferCoordinator::admitDownload(TransferWorker& worker) {
    uint16_t user = worker.record().userId;
    if (mRunningDownloads.size() < mLimits.maxDownloads && !hasRunningDownload(user)) {
        mRunningDownloads.push_back(&worker);
        return false;
    }
    // Appended first, so the size is already the worker's own position, counted from 1.
    mDownloadQueue.push_back(&worker);
    mNotices.queuePosition(user, worker.record().reference,
                           static_cast<uint32_t>(mDownloadQueue.size()));
    return true;
}

uint32_t TransferCoordinator::positionIfConnected(uint16_t userId) const {
    // The same test as in admitDownload; the two must change together or the forecast will be
    // wrong. The 1 is added because this download is not in the queue yet.
    if (mRunningDownloads.size() < mLimits.maxDownloads && !hasRunningDownload(userId))
        return 0;
    return static_cast<uint32_t>(mDownloadQueue.size() + 1);
}

// No limit is tested here: addWaiting did that when it accepted the request.
void TransferCoordinator::addRunningUpload(TransferWorker& worker) {
    mRunningUploads.push_back(&worker);
}

void TransferCoordinator::downloadEnded(TransferWorker& worker) {
    // Where the worker was found matters: only the end of a running download frees a slot, while
    // leaving the queue just moves the others up. Promotion comes before the notices so that the
    // positions sent are the final ones.
    bool wasRunning = removeFrom(mRunningDownloads, &worker);
    if (!wasRunning && !removeFrom(mDownloadQueue, &worker))
        return;
    count(mFinishedDownloads, worker);
    if (wasRunning)
        promoteQueued();
    sendQueuePositions();
}

void TransferCoordinator::promoteQueued() {
    // A user runs one download at a time, so the first in line may have to let others pass;
    // a closed entry only waits for its worker to report.
    while (mRunningDownloads.size() < mLimits.maxDownloads) {
        // Searched afresh each round because every promotion changes who has a download running.
        // If user 1 is running and the queue holds users 1, 2 and 2, one free slot goes to the
        // first entry of user 2.
        auto next = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(), [this](auto* w) {
            return w->isOpen() && !hasRunningDownload(w->record().userId);
        });
        if (next == mDownloadQueue.end())
            return;
        // Copied out first, as the erase invalidates the iterator.
        TransferWorker* promoted = *next;
        mDownloadQueue.erase(next);
        mRunningDownloads.push_back(promoted);
        promoted->start();
    }
}

// Nothing queues for an upload slot, so there is no one to promote or notify.
void TransferCoordinator::uploadEnded(TransferWorker& worker) {
    if (removeFrom(mRunningUploads, &worker))
        count(mFinishedUploads, worker);
}

void TransferCoordinator::sendQueuePositions() {
    // Closed entries keep their place until their workers report, so they count.
    uint32_t position = 0;
    // If the first of three entries is closed, the other two are told 2 and 3.
    for (TransferWorker* queued : mDownloadQueue) {
        ++position;
        if (queued->isOpen())
            mNotices.queuePosition(queued->record().userId, queued->record().reference, position);
    }
}

void TransferCoordinator::dropUserTransfers(uint16_t userId) {
    std::erase_if(mWaiting, [userId](const TransferRecord& r) { return r.userId == userId; });
    // Shutting a worker down only asks; none of them leaves a list here.
    auto shutDownOwn = [userId](TransferWorker* w) {
        if (belongsTo(w, userId) && w->isOpen())
            w->shutdown();
    };
    std::for_each(mRunningDownloads.begin(), mRunningDownloads.end(), shutDownOwn);
    std::for_each(mDownloadQueue.begin(), mDownloadQueue.end(), shutDownOwn);
}

// Queued downloads are left out: they have not been started, so a lack of progress there is
// normal. The open check avoids shutting the same worker down again on each pass.
void TransferCoordinator::closeStalledTransfers() {
    auto closeIfStalled = [](TransferWorker* w) {
        if (w->meter().stalled() && w->isOpen())
            w->shutdown();
    };
    std::for_each(mRunningDownloads.begin(), mRunningDownloads.end(), closeIfStalled);
    std::for_each(mRunningUploads.begin(), mRunningUploads.end(), closeIfStalled);
}

std::string TransferCoordinator::transferStatusText(const TransferWorker& worker,
                                                    uint32_t position) const {
    const TransferRecord& record = worker.record();
    const ProgressMeter& meter = worker.meter();
    std::string text;
    if (position != 0) {
        // The size shown is what is left to send. An offset beyond the size is cut to it, giving 0
        // rather than a wrapped number.
        text = std::to_string(position) + ") " + record.itemName + " " +
               sizeText(record.size - std::min(record.offset, record.size)) + "\rnext spot in " +
               durationText(nextSpotSeconds()) + "\r\r";
    } else {
        uint64_t total = meter.total();
        uint64_t done = meter.done();
        uint64_t speed = meter.speed();
        if (speed != 0) {
            // Whole seconds, rounded down: 1000 bytes in total, 400 done and 200 per second leave
            // 3.
            uint64_t left = (total - done) / speed;
            text = record.itemName + "\r" + percentText(done, total) + " of " + sizeText(total) +
                   " at " + sizeText(speed) + "/sec\r" +
                   durationText(static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX))) +
                   " remaining\r\r";
        } else if (done != 0) {
            text = record.itemName + "\rStalled at " + percentText(done, total) + " of " +
                   sizeText(total) + "\r\r";
        } else {
            text = record.itemName + "\r" + sizeText(total) + " Connecting...\r\r";
        }
    }
    // The end is cut off, so a very long item name pushes out the figures behind it.
    if (text.size() > kMaxStatusText)
        text.resize(kMaxStatusText);
    return text;
}

uint32_t TransferCoordinator::nextSpotSeconds() const {
    if (mRunningDownloads.empty())
        return 0;
    uint32_t soonest = UINT32_MAX; // no running download can tell
    for (TransferWorker* w : mRunningDownloads) {
        const ProgressMeter& meter = w->meter();
        uint64_t speed = meter.speed();
        // No speed means no estimate, and dividing by it must be avoided.
        if (speed == 0)
            continue;
        uint64_t estimate = (meter.total() - meter.done()) / speed;
        // Compared in 64 bits before narrowing, so a huge estimate cannot wrap into a small one.
        // Estimates of 9 and 3 seconds give 3.
        soonest = static_cast<uint32_t>(std::min<uint64_t>(soonest, estimate));
    }
    return soonest;
}

std::string TransferCoordinator::userDownloadsText(uint16_t userId) const {
    std::string text;
    for (TransferWorker* w : mRunningDownloads)
        if (belongsTo(w, userId))
            text += transferStatusText(*w, 0);
    // Counts the entries of all users, so the numbers match those sent by sendQueuePositions.
    uint32_t position = 0;
    for (TransferWorker* w : mDownloadQueue) {
        ++position;
        if (belongsTo(w, userId))
            text += transferStatusText(*w, position);
    }
    return text;
}

std::string TransferCoordinator::userUploadsText(uint16_t userId) const {
    std::string text;
    for (TransferWorker* w : mRunningUploads)
        if (belongsTo(w, userId))
            text += transferStatusText(*w, 0);
    return text;
}

bool TransferCoordinator::uploadWritesUnder(const std::string& path) const {
    const std::string item = canonicalItemPath(path);
    auto under = [&item](const std::string& written) {
        // The character after the prefix must be a slash: /a/b covers /a/b/c but not /a/bc. A path
        // that itself ends in a slash needs no further one.
        return written == item || (written.size() > item.size() && written.starts_with(item) &&
                                   (item.back() == '/' || written[item.size()] == '/'));
    };
    // An upload writes its partial file and then takes the name without the suffix.
    auto holds = [&under, &item](const TransferRecord& record) {
        if (record.kind == TransferKind::FolderUpload) {
            // Anything it may make lies inside its folder.
            const std::string folder = canonicalItemPath(record.localPath);
            // Tested both ways: the path may be the upload's folder or one above it, or lie inside
            // it.
            return under(folder) || item.starts_with(folder + "/");
        }
        if (record.kind != TransferKind::Upload)
            return false;
        const std::string partial = canonicalItemPath(record.localPath);
        // Relies on localPath ending in the partial suffix: name.hpf gives name.
        const std::string named = partial.substr(0, partial.size() - kPartialSuffix.size());
        return under(partial) || under(named);
    };
    return std::any_of(mWaiting.begin(), mWaiting.end(), holds) ||
           std::any_of(mRunningUploads.begin(), mRunningUploads.end(),
                       [&holds](TransferWorker* w) { return holds(w->record()); });
}

std::string TransferCoordinator::countsText() const {
    return "download : " + std::to_string(mRunningDownloads.size()) +
           " / upload : " + std::to_string(mRunningUploads.size());
}
