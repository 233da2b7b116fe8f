#include "net/SocketError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

socket_error::socket_error(int errorNumber) : std::runtime_error(""), mErrorNumber(errorNumber) {
    char text[128];
    // GNU strerror_r returns the text, which need not be in our buffer.
    const char* message = strerror_r(errorNumber, text, sizeof text);
    std::snprintf(mMessage, sizeof mMessage, "%s", message);
}

void throwSocketError() {
    throw socket_error(errno);
}
