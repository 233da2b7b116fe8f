// Small pieces both kinds of transfer worker (one file, a folder's items) move bytes and log
// with. Worker threads only; nothing here takes a lock but logTransferEnd's caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class TCPSocket;
class TransferHost;
struct TransferRecord;

// Closes a file descriptor when it goes out of scope.
class FileHandle {
public:
    explicit FileHandle(int fd) : mFd(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// Receives into buffer until it holds length bytes or the stream ends or fails; the count.
size_t receiveUpTo(TCPSocket& socket, uint8_t* buffer, size_t length);

// Writes all length bytes at offset of the file; false (errno set) when it cannot.
bool writeAllAt(int fd, const uint8_t* bytes, size_t length, uint64_t offset);

// The end line of a transfer ("end_D/L", "stop_U/L", ...) for its session, if still there, with
// detail as one more field when not empty. Under the server lock.
void logTransferEnd(TransferHost& host, const TransferRecord& record, const char* kind,
                    std::string_view detail = {});
