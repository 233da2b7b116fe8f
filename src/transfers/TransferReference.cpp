#include "transfers/TransferReference.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

uint32_t systemRandomWord() {
    uint32_t word = 0;
    for (;;) {
        ssize_t got = ::getrandom(&word, sizeof word, 0);
        if (got == static_cast<ssize_t>(sizeof word))
            return word;
        // Four bytes never come short once the pool is ready; a signal may interrupt the wait
        // for it at boot.
        if (got < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "getrandom");
    }
}

uint32_t newTransferReference(const std::function<bool(uint32_t)>& inUse,
                              const RandomWords& random) {
    for (;;) {
        uint32_t reference = random();
        if (reference != 0 && !(inUse && inUse(reference)))
            return reference;
    }
}

uint32_t newTransferReference(const std::unordered_set<uint32_t>& waiting,
                              const RandomWords& random) {
    return newTransferReference([&](uint32_t r) { return waiting.contains(r); }, random);
}
