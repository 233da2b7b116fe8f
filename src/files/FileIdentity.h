// Which file a name stood for when it was looked at: the device and inode, and the file's birth
// time where the file system keeps one, since a freed inode number soon passes to a new file.
#pragma once

#include <cstdint>
#include <optional>

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t bornSeconds = 0; // 0 and 0 where the file system keeps no birth time
    uint32_t bornNanoseconds = 0;

    // The identity of the file open at handle; none when it cannot be read.
    static std::optional<FileIdentity> of(int handle);
    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};
