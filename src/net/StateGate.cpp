#include "net/StateGate.h"

void StateGate::set(uint32_t value) {
    std::lock_guard lock(mLock);
    mValue = value;
    // Releasing a binary semaphore that is already at its maximum is undefined.
    if (!mPosted) {
        mPosted = true;
        mSemaphore.release();
    }
}

void StateGate::waitFor(uint32_t expected, uint32_t next) {
    for (;;) {
        mSemaphore.acquire();
        std::lock_guard lock(mLock);
        mPosted = false;
        if (mValue == expected) {
            mValue = next;
            return;
        }
    }
}
