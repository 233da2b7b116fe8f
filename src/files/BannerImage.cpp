/*
 * Checks whether a path names a usable banner image, and takes snapshots of a file's identity,
 * size and change time. bannerFileAt and bannerFileOf build the same snapshot from a path or a
 * descriptor, so the two can be compared; loadBanner takes its snapshot and first bytes from one
 * open descriptor.
 */
#include "files/BannerImage.h"

#include "protocol/SizeFields.h"
#include "storage/Log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<BannerFile> bannerFileFrom(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return std::nullopt;
    // Seconds and nanoseconds join in one number: 5 s and 20 ns become 5000000020.
    return BannerFile{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

} // namespace

BannerType bannerTypeOf(std::string_view first) {
    if (first.starts_with("\xFF\xD8\xFF"))
        return BannerType::Jpeg;
    if (first.starts_with("GIF87a") || first.starts_with("GIF89a"))
        return BannerType::Gif;
    if (first.starts_with("\x89PNG\r\n\x1A\n"))
        return BannerType::Png;
    return BannerType::None;
}

std::optional<BannerFile> bannerFileAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return bannerFileFrom(st);
}

std::optional<BannerFile> bannerFileOf(int handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0)
        return std::nullopt;
    return bannerFileFrom(st);
}

std::optional<Banner> loadBanner(const std::string& path, std::string& why) {
    why.clear();
    if (path.empty())
        return std::nullopt;
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the
    // regular-file check could refuse it.
    int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        why = errorText(errno);
        return std::nullopt;
    }
    std::optional<BannerFile> file = bannerFileOf(handle);
    char first[kBannerSignatureSize];
    ssize_t n = file ? ::pread(handle, first, sizeof first, 0) : -1;
    ::close(handle);
    if (!file) {
        why = "not a regular file";
        return std::nullopt;
    }
    // Its length travels in a 32-bit field.
    if (file->size >= kClampedSize) {
        why = "4 GB or more";
        return std::nullopt;
    }
    // Only the n bytes read are passed on; a 3-byte file can match JPEG but not the longer
    // signatures.
    BannerType type = n > 0 ? bannerTypeOf({first, static_cast<size_t>(n)}) : BannerType::None;
    if (type == BannerType::None) {
        why = "not a JPEG, GIF or PNG image";
        return std::nullopt;
    }
    return Banner{path, type};
}
