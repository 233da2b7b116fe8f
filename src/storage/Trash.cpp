#include "storage/Trash.h"

#include <gio/gio.h>

#include <cstdlib>

namespace {

// GIO's local back end only: a headless server must never look for a desktop session bus.
// Set before main() runs, while the process has one thread and nothing reads the environment.
const bool kLocalFileSystemOnly = [] { return ::setenv("GIO_USE_VFS", "local", 0) == 0; }();

} // namespace

bool moveToTrash(const std::string& path, std::string* error) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* failure = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &failure);
    if (!ok && error)
        *error = failure ? failure->message : "no trash";
    if (failure)
        g_error_free(failure);
    g_object_unref(file);
    return ok;
}
