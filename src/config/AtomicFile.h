#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at path with bytes so that a crash, a full disk or a failed write never
// leaves a torn or empty file: the bytes go to a temporary file in the same folder, are flushed
// to disk, and the temporary file is renamed over path. On failure the old file is left as it
// was, the temporary file is removed, and the function returns false with errno set. The file
// gets mode less the process's file-creation mask, as a newly created file would.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Reads a whole file as bytes; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& bytes);
