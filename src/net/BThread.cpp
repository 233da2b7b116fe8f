#include "net/BThread.h"

#include <stdexcept>

BThread::~BThread() {
    join();
}

void BThread::start() {
    if (mThread.joinable()) {
        throw std::logic_error("BThread::start: thread already running");
    }
    mThread = std::thread([this] {
        try {
            run();
        } catch (...) {
            // A worker that fails simply ends; its owner notices by its own state.
        }
    });
}

void BThread::join() {
    if (mThread.joinable()) {
        mThread.join();
    }
}

bool BThread::joinable() const {
    return mThread.joinable();
}
