#include "TempDir.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

CurrentFolder::CurrentFolder(const std::string& folder) {
    char here[4096];
    mPrevious = ::getcwd(here, sizeof here) ? here : "/";
    if (::chdir(folder.c_str()) != 0)
        throw std::runtime_error("cannot enter " + folder);
}

CurrentFolder::~CurrentFolder() {
    if (::chdir(mPrevious.c_str()) != 0)
        std::abort(); // every later test would run in the wrong folder
}

std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

namespace {
bool portFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}
} // namespace

uint16_t freePortBlock() {
    // Spread the processes of a parallel test run over 10000-31999, then probe. The block stays
    // below the range the kernel hands out to connecting sockets (from 32768 by default): a
    // client of another test could otherwise take one of its ports between the probe and the
    // server's bind. Blocks never overlap: in every 200 ports, the first 99 hold 33 blocks of
    // three (port, + 1, + 2) and the last 100 their TLS ports (+ 100 and + 101), which no block
    // begins on.
    constexpr unsigned kBlocksPerHundred = 33;
    constexpr unsigned kBlocks = kBlocksPerHundred * 110;
    const unsigned start = static_cast<unsigned>(::getpid() * 7919u) % kBlocks;
    for (unsigned i = 0; i < kBlocks; ++i) {
        const unsigned block = (start + i) % kBlocks;
        const auto port = static_cast<uint16_t>(10000 + 200 * (block / kBlocksPerHundred) +
                                                3 * (block % kBlocksPerHundred));
        if (portFree(port) && portFree(static_cast<uint16_t>(port + 1)) &&
            portFree(static_cast<uint16_t>(port + 2)) &&
            portFree(static_cast<uint16_t>(port + 100)) &&
            portFree(static_cast<uint16_t>(port + 101)))
            return port;
    }
    throw std::runtime_error("no free port block");
}
