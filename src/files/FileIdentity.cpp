/*
 * Reads an open file's identity with statx; the empty path and AT_EMPTY_PATH make it ask about the
 * descriptor itself.
 */
#include "files/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

std::optional<FileIdentity> FileIdentity::of(int handle) {
    struct statx st {};
    if (::statx(handle, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0 ||
        !(st.stx_mask & STATX_INO))
        return std::nullopt;
    FileIdentity identity;
    identity.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    identity.inode = st.stx_ino;
    // statx can succeed without a birth time; only the mask tells.
    if (st.stx_mask & STATX_BTIME) {
        identity.bornSeconds = st.stx_btime.tv_sec;
        identity.bornNanoseconds = st.stx_btime.tv_nsec;
    }
    return identity;
}
