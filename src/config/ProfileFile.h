#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An INI profile file read and written by section and key, the way the configuration and the
// window position are kept. Section and key names compare without regard to ASCII case; values
// are bytes, kept without any character-set conversion. A save rewrites the whole file but
// changes only the keys that were set: other sections, keys, comments and their order stay.
class ProfileFile {
public:
    explicit ProfileFile(std::string path);
    ~ProfileFile();
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    // Reads the file, replacing whatever was read or set before. A missing or unreadable file
    // leaves the profile empty and returns false with errno set (ENOENT: there is no file).
    bool load();

    // The line (counted from 1) of the file as last loaded that gives key in section its value,
    // or 0 when no line does.
    unsigned lineOf(const std::string& section, const std::string& key) const;

    // The value of key in section, or defaultValue when the key is absent.
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& defaultValue) const;

    // The value read as an integer: the leading decimal digits, taken modulo 2^32; a value
    // without leading digits (also "-1" or "+1") is 0; an absent or empty value is defaultValue.
    uint32_t getInt(const std::string& section, const std::string& key,
                    uint32_t defaultValue) const;

    // Sets key in section, creating either at the end when absent. A line break cannot be
    // stored in a profile line, so the value is cut at its first CR or LF.
    void setString(const std::string& section, const std::string& key, const std::string& value);
    // Sets key to the decimal text of value.
    void setInt(const std::string& section, const std::string& key, uint32_t value);

    // The names of all sections, in file order.
    std::vector<std::string> sections() const;

    // Writes the profile to its path atomically: a crash or a failed write leaves the old file.
    // An existing file keeps its permission bits; a new one is created 0600, since profiles
    // hold passwords. Returns false with errno set on failure.
    bool save();

    const std::string& path() const noexcept { return mPath; }

    // The integer rule of getInt applied to a text.
    static uint32_t parseInt(const std::string& text, uint32_t defaultValue);

private:
    struct Ini;
    std::string mPath;
    std::unique_ptr<Ini> mIni;
};

// The one lock of every load-modify-save of a profile file in this process (the settings, the
// window placement). Two writers that each load, change their keys and save would otherwise
// undo each other's keys; hold it from the load to the save.
std::unique_lock<std::mutex> lockProfileWrites();
