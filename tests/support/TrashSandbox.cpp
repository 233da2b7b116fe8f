/*
 * Redirects the home and data folders of the process to a temporary place, where the trash either
 * can or cannot be created, and records folder contents for comparison. The environment holds the
 * choice, so the first call of pointTrash settles it and trashFolder depends on that call.
 */
#include "TrashSandbox.h"

#include "TempDir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {
constexpr const char* kTrashMarker = "VARNEL_TEST_TRASH";
}

bool pointTrash(bool available) {
    const char* kind = available ? "available" : "unavailable";
    // A later call changes nothing and only tells whether the earlier choice matches.
    if (const char* chosen = std::getenv(kTrashMarker))
        return std::strcmp(chosen, kind) == 0;
    static TempDir home; // removed when the process ends
    std::string root = home.path();
    if (!available) {
        writeFile(home / "file", "not a folder");
        // No folder can be created below a regular file.
        root = home / "file/home";
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
    ::setenv(kTrashMarker, kind, 1);
    return true;
}

std::string trashFolder() {
    return std::string(std::getenv("XDG_DATA_HOME")) + "/Trash";
}

std::map<std::string, std::string> folderSnapshot(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Leaves out anything named "log", at any depth, along with its contents.
        if (it->path().filename() == "log") {
            it.disable_recursion_pending();
            continue;
        }
        out[it->path().string()] = it->is_regular_file() ? fileContents(it->path()) : "";
    }
    return out;
}
