#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Replaces the file at path with bytes so that a crash, a full disk or a failed write never
// leaves a torn or empty file: the bytes go to a temporary file in the same folder, are flushed
// to disk, and the temporary file is renamed over path. On failure the old file is left as it
// was, the temporary file is removed, and the function returns false with errno set.
// A file that exists keeps its permission bits, so an operator's chmod survives every rewrite.
// A new file gets newFileMode without execute bits (the server writes no programs), less the
// process's file-creation mask, as open() would give it.
bool writeFileAtomically(const std::string& path, std::string_view bytes,
                         mode_t newFileMode = 0644);

// Makes writeFileAtomically fail with EACCES, changing nothing, for every path refuse accepts;
// null removes it. Tests use it where a folder without write permission would not stop the
// process (root writes anywhere).
void setAtomicWriteRefusalForTesting(std::function<bool(const std::string& path)> refuse);

// Removes the temporary files that writeFileAtomically left beside path when the process died
// in the middle of a write (path + ".tmp-" and six letters or digits, plain files only), and
// returns how many went. Nothing else is touched.
size_t removeStaleTemporaries(const std::string& path);

// Writes every byte to the descriptor, going on after interruptions and short writes; false
// (errno set) when a write fails or writes nothing.
bool writeAll(int handle, std::string_view bytes);

// Reads a whole file as bytes; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& bytes);
