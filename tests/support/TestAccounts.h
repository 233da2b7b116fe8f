#pragma once

#include <cstdint>
#include <string>

// The admin password of the servers the tests start: ServerFixture sets it, and testProfile
// writes it for a server process. A real first start draws a random one.
inline constexpr const char kTestAdminPassword[] = "qorvu";

// A profile for a server process on port, with the test admin password and extra lines.
inline std::string testProfile(uint16_t port, const std::string& extra = "") {
    return "[ServerConfig]\nport=" + std::to_string(port) +
           "\nadmin_password=" + kTestAdminPassword + "\n" + extra;
}
