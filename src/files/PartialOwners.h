// Who started each partial upload, so that an upload only ever resumes a partial file its own
// login began. The login is kept with the file as a user extended attribute, which survives a
// restart and a rename and which no client can set; where the file system keeps none, it is
// remembered here for the life of the server (a restart then leaves the file nobody's).
//
// Safe from any thread: a folder upload asks for owners on its own thread, without the server
// lock.
#pragma once

#include "files/FileIdentity.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class PartialOwners {
public:
    PartialOwners() = default;
    PartialOwners(const PartialOwners&) = delete;
    PartialOwners& operator=(const PartialOwners&) = delete;

    // The partial file open at handle was just made for an upload by login.
    void claim(int handle, std::string_view login);
    // The login that started the partial file open at handle; none when nobody is known (a
    // file the server did not make, or one whose attribute a restart lost).
    std::optional<std::string> ownerOf(int handle) const;
    // The file open at handle is complete: it is nobody's partial any more.
    void release(int handle);

private:
    mutable std::mutex mLock; // guards mRemembered
    std::map<FileIdentity, std::string> mRemembered;
};
