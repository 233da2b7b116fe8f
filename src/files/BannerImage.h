// The server's banner: an image file named by banner_path that modern clients show above the
// agreement. Its type comes from its first bytes, never from its name. The file is looked at
// when the settings are read; its bytes are read by the transfer that sends them, which first
// checks that the file is still the one announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The numbers field 152 carries for each type. No older number exists for PNG; it takes the
// first one after the older types (1 URL, 3 JPEG, 4 GIF, 5 BMP, 6 PICT).
enum class BannerType : uint16_t {
    None = 0,
    Jpeg = 3,
    Gif = 4,
    Png = 7,
};

// Bytes of the start of a file that bannerTypeOf needs.
constexpr size_t kBannerSignatureSize = 8;

// The type the first bytes of a file show: FF D8 FF (JPEG), "GIF87a" or "GIF89a", or
// 89 "PNG" 0D 0A 1A 0A; None for anything else (fewer bytes included).
BannerType bannerTypeOf(std::string_view firstBytes);

// What a banner file was when it was looked at: which file, how long, when last changed.
struct BannerFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;

    bool operator==(const BannerFile&) const = default;
};
// The regular file at path (links followed) or open at handle; none for anything else.
std::optional<BannerFile> bannerFileAt(const std::string& path);
std::optional<BannerFile> bannerFileOf(int handle);

// A banner as the settings name it.
struct Banner {
    std::string path; // as banner_path gives it: a relative one from the working folder
    BannerType type = BannerType::None;
};
// Looks at the file: none when path is empty (why stays empty) or names no readable regular
// file below 4 GiB whose first bytes show one of the three types (why says which).
std::optional<Banner> loadBanner(const std::string& path, std::string& why);
