/*
 * Moves transfer bytes from a socket to memory and from memory to a file, and writes a transfer's
 * closing log line. Both byte loops repeat a call that a signal interrupted and carry on after a
 * partial one. The receiver reports a count, where less than length means the stream ended or
 * failed; the writer reports only success or failure.
 */
#include "transfers/TransferIo.h"

#include "net/TCPSocket.h"
#include "storage/Log.h"
#include "transfers/TransferCoordinator.h"
#include "transfers/TransferHost.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

FileHandle::~FileHandle() {
    if (mFd >= 0)
        ::close(mFd);
}

size_t receiveUpTo(TCPSocket& socket, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = socket.receive(buffer + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool writeAllAt(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
    while (length > 0) {
        // pwrite takes its own position, so the descriptor's file offset is neither used nor
        // moved. If 300 of 1000 bytes at 4096 are written, the next call writes 700 at 4396.
        ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

void logTransferEnd(TransferHost& host, const TransferRecord& record, const char* kind,
                    std::string_view detail) {
    std::optional<OwnerSubject> owner = host.ownerSubject(record.clientSerial);
    if (!owner)
        return;
    LogSubject subject = owner->view();
    if (detail.empty())
        logServer(kind, {subject.address, subject.login, subject.displayName, record.itemName});
    else
        logServer(kind,
                  {subject.address, subject.login, subject.displayName, record.itemName, detail});
}
