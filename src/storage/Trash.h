#pragma once

#include <string>

// Moves a file or folder to the desktop trash, from where it can be restored. Returns false
// (with the reason in error) when there is no usable trash; it never deletes for good.
bool moveToTrash(const std::string& path, std::string* error = nullptr);
