#pragma once

#include <cstdint>
#include <mutex>
#include <semaphore>

// A 32-bit state with a wake-up signal: one thread waits until the state reaches a value, others
// set it. Used by the lookup thread to sleep while its queue is empty.
class StateGate {
public:
    explicit StateGate(uint32_t initialValue = 0) : mValue(initialValue) {}
    StateGate(const StateGate&) = delete;
    StateGate& operator=(const StateGate&) = delete;

    // Stores value and wakes the waiter, whatever the value. Signals made while the waiter is
    // busy collapse into one; none is lost, since the waiter reads the state after waking.
    void set(uint32_t value);

    // Sleeps until the state equals expected, then replaces it by next and returns. To stop a
    // waiter, its owner raises a flag of its own and sets expected: the waiter checks the flag.
    void waitFor(uint32_t expected, uint32_t next);

private:
    std::mutex mLock;                    // guards mValue and mPosted
    uint32_t mValue;                     // the state
    bool mPosted = true;                 // the semaphore has a count to take (it starts at 1)
    std::binary_semaphore mSemaphore{1}; // released only when mPosted was false: never above 1
};
