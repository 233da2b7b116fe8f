#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Small pieces shared by the benchmark programs.

// Raises the descriptor limit to its hard maximum and returns it.
unsigned long raiseDescriptorLimit();
// The resident memory of a process in KiB (VmRSS), or -1.
long residentKiB(pid_t pid);
// A loopback port that is free now.
uint16_t freePort();
// A blocking connection to 127.0.0.1:port from the given source address (host order; 0 = any),
// with TCP_NODELAY; -1 on failure.
int connectLoopback(uint16_t port, uint32_t sourceAddress = 0);

// Big-endian reads, and one Hotline transaction built from (field id, bytes) pairs.
uint32_t be32(const uint8_t* p);
uint16_t be16(const uint8_t* p);
std::string hotlineTransaction(uint16_t id, uint32_t task,
                               const std::vector<std::pair<uint16_t, std::string>>& fields);

// A varnel-server process in a fresh temporary working folder on a free port.
class ServerUnderTest {
public:
    // Starts program with profileLines appended to "[ServerConfig]\nport=...\n"; waits until
    // it accepts connections. Exits the benchmark when it cannot start.
    ServerUnderTest(const std::string& program, const std::string& profileLines);
    // SIGTERM, wait, and the folder removed.
    ~ServerUnderTest();
    ServerUnderTest(const ServerUnderTest&) = delete;
    ServerUnderTest& operator=(const ServerUnderTest&) = delete;

    pid_t pid() const { return mPid; }
    uint16_t port() const { return mPort; }
    const std::string& folder() const { return mFolder; }

private:
    pid_t mPid = -1;
    uint16_t mPort = 0;
    std::string mFolder;
};
