#pragma once

#include <stdexcept>

// A failure of the socket layer: the platform's error number and its text.
class socket_error : public std::runtime_error {
public:
    explicit socket_error(int errorNumber);

    int errorNumber() const noexcept { return mErrorNumber; }
    const char* what() const noexcept override { return mMessage; }

private:
    int mErrorNumber; // errno value
    char mMessage[128];
};

// Throws socket_error for the current errno.
[[noreturn]] void throwSocketError();
