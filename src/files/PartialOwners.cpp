#include "files/PartialOwners.h"

#include <cerrno>
#include <sys/xattr.h>
#include <vector>

namespace {

constexpr const char* kOwnerAttribute = "user.varnel.owner";
// Logins are far shorter; a longer value is nobody's.
constexpr size_t kMaxOwnerLength = 4096;

} // namespace

void PartialOwners::claim(int handle, std::string_view login) {
    auto identity = FileIdentity::of(handle);
    if (!identity)
        return;
    const bool kept = ::fsetxattr(handle, kOwnerAttribute, login.data(), login.size(), 0) == 0;
    std::scoped_lock lock(mLock);
    // A file made now may carry an inode a vanished partial had: nothing of that one stays.
    mRemembered.erase(*identity);
    if (!kept)
        mRemembered.emplace(*identity, std::string(login));
}

std::optional<std::string> PartialOwners::ownerOf(int handle) const {
    std::vector<char> value(kMaxOwnerLength);
    ssize_t n = ::fgetxattr(handle, kOwnerAttribute, value.data(), value.size());
    if (n >= 0)
        return std::string(value.data(), static_cast<size_t>(n));
    auto identity = FileIdentity::of(handle);
    if (!identity)
        return std::nullopt;
    std::scoped_lock lock(mLock);
    auto found = mRemembered.find(*identity);
    if (found == mRemembered.end())
        return std::nullopt;
    return found->second;
}

void PartialOwners::release(int handle) {
    ::fremovexattr(handle, kOwnerAttribute);
    if (auto identity = FileIdentity::of(handle)) {
        std::scoped_lock lock(mLock);
        mRemembered.erase(*identity);
    }
}
