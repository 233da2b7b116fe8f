#pragma once

#include "accounts/AccessBits.h"

#include <cstdint>
#include <string>

// One account as the store reads and writes it; copied into every logged-in user.
struct Account {
    std::string login = "guest"; // the account's folder name
    std::string name;            // at most 31 bytes are stored
    std::string password;        // clear text in memory; at most 31 bytes are stored
    AccessBits access;
    std::string filesFolder; // root of the shared file tree for this account, ending in "/"
    uint32_t spare = 0;      // kept as read from the file; no behaviour
};
