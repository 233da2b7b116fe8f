#pragma once

#include "net/AsyncTCPSocket.h"

#include <functional>
#include <utility>

// A listener that hands its pending connections to a function: the second port of a server
// that is itself the listener of its first (the TLS ports beside the plain ones).
class ListenSocket : public AsyncTCPSocket {
public:
    explicit ListenSocket(std::function<void()> onAccept) : mOnAccept(std::move(onAccept)) {}

    void onAcceptReady() override { mOnAccept(); }
    // Rests (false) or resumes (true) accepting, as a server out of descriptors does.
    void setAccepting(bool on) { setActive(on); }

private:
    std::function<void()> mOnAccept;
};
