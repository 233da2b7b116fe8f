// The partial file of one upload, opened as its request saw it: in the same folder, and either
// the very file the request offered to resume or a new one made where nothing was. A link, a
// folder or another file put in its place between the request and the transfer connection is
// never opened for writing.
#pragma once

#include "files/FileIdentity.h"

#include <optional>
#include <string>
#include <sys/types.h>

class PartialFile {
public:
    // Opens partialPath for writing. Its folder must still be folder. With resumed, the name
    // must still be that plain file (no link is followed); without, a new file is made there,
    // and only when the name is free, with newFileMode less the execute bits and the creation
    // mask. None on any failure, with why saying what failed.
    static std::optional<PartialFile> open(const std::string& partialPath,
                                           const FileIdentity& folder,
                                           const std::optional<FileIdentity>& resumed,
                                           mode_t newFileMode, std::string& why);

    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    ~PartialFile();

    int handle() const noexcept { return mFile; }
    // The file was made by open (there was nothing to resume).
    bool created() const noexcept { return mCreated; }
    // Gives the file the name finalName in its folder; false when that name exists or the
    // rename fails (the file keeps its partial name).
    bool rename(const std::string& finalName);

private:
    PartialFile(int folder, int file, std::string name, bool created);

    int mFolder;       // the folder, open, so that the rename happens where the file is
    int mFile;         // open for writing
    std::string mName; // the partial file's name in mFolder
    bool mCreated;
};
