#pragma once

#include <map>
#include <string>

// GLib fixes the trash location at its first use in a process, so a test process chooses its
// trash once: a working one in a temporary folder kept for the life of the process, or one that
// cannot exist. Returns false when this process already chose the other kind (ctest runs each
// test in a process of its own; run together, the tests needing the other kind skip).
bool pointTrash(bool available);
// The trash folder chosen by pointTrash.
std::string trashFolder();

// Every path below root (the log folder left out) with the bytes of each regular file, to show
// that nothing changed.
std::map<std::string, std::string> folderSnapshot(const std::string& root);
