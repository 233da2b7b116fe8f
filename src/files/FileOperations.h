// The changes file management makes to the shared tree. None of them ever replaces or loses an
// item: a destination that exists makes the operation fail, and a move between file systems
// deletes its source only after a complete copy.
#pragma once

#include <string>
#include <sys/types.h>

// Renames from to to on the same file system; false when to exists or the rename fails. A
// symbolic link is renamed itself.
bool renameNoReplace(const std::string& from, const std::string& to);

// Moves the item at from to to: a rename on one file system; between file systems a plain file
// is copied (created exclusively with newFileMode less execute bits and the creation mask,
// flushed to disk) and a symbolic link re-created as a link, then the source is deleted. A
// folder cannot move between file systems. Any failure removes a partial copy and keeps the
// source.
bool moveItem(const std::string& from, const std::string& to, mode_t newFileMode);

// Makes the folder path; false when it exists or cannot be made.
bool makeFolder(const std::string& path);
