/*
 * Moves a path to the desktop trash through GIO, in a blocking call.
 */
#include "files/Trash.h"

#include <gio/gio.h>

bool moveToTrash(const std::string& path, std::string* error) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* failure = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &failure);
    // Copied before g_error_free releases the message.
    if (!ok && error)
        *error = failure ? failure->message : "no trash";
    if (failure)
        g_error_free(failure);
    g_object_unref(file);
    return ok;
}
