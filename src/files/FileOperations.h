// The changes file management makes to the shared tree. None of them ever replaces or loses an
// item: a destination that exists makes the operation fail, and a move between file systems
// deletes its source only after a complete copy has taken its place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

// Renames from to to on the same file system; false when to exists or the rename fails. A
// symbolic link is renamed itself.
bool renameNoReplace(const std::string& from, const std::string& to);

enum class MoveStep {
    Moved,     // done
    Failed,    // nothing changed
    NeedsCopy, // a plain file on another file system: copyForMove, then commitMove
};

// The quick part of a move, for the loop thread: a rename on one file system, or between file
// systems a symbolic link re-created as a link. A folder cannot move between file systems.
MoveStep moveInPlace(const std::string& from, const std::string& to);

// A complete copy that has no name yet (so nobody sees it half written), and the identity of
// the file it was copied from. Destroying it discards the copy.
class PendingCopy {
public:
    PendingCopy(int handle, dev_t device, ino_t inode);
    ~PendingCopy();
    PendingCopy(const PendingCopy&) = delete;
    PendingCopy& operator=(const PendingCopy&) = delete;

    int handle() const noexcept { return mHandle; }
    dev_t sourceDevice() const noexcept { return mDevice; }
    ino_t sourceInode() const noexcept { return mInode; }

private:
    int mHandle; // the copy, opened as an unnamed file of the destination's file system
    dev_t mDevice;
    ino_t mInode;
};

// Copies the plain file from into an unnamed file of destinationFolder's file system, on disk
// before it returns, with newFileMode less execute bits and the creation mask. Slow: meant for a
// worker thread. Null on any failure, leaving nothing behind.
std::unique_ptr<PendingCopy> copyForMove(const std::string& from,
                                         const std::string& destinationFolder, mode_t newFileMode);

// Runs at the start of every copyForMove, on its thread; null removes it. Tests hold copies up
// with it.
void setCopyStartHookForTesting(std::function<void()> hook);

// Gives the copy the name to (failing when to exists) and deletes from, but only while from is
// still the file that was copied; otherwise, or on any failure, from stays and the copy goes.
// Quick: meant for the loop thread, where nothing else changes the tree meanwhile.
bool commitMove(PendingCopy& copy, const std::string& from, const std::string& to);

// Makes the folder path; false when it exists or cannot be made.
bool makeFolder(const std::string& path);
