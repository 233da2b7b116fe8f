// Reference numbers of waiting transfers. A client names its transfer on the transfer
// connection by this number alone, so it must not be guessable: anyone who knew another
// user's number could read from that user's drop box or write into that user's upload.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>

// A source of random 32-bit numbers.
using RandomWords = std::function<uint32_t()>;

// Draws from the kernel's random source (getrandom(2)); throws std::system_error when the
// source fails.
uint32_t systemRandomWord();

// A new reference: drawn from random until the number is neither 0 (which the transfer
// connection refuses) nor one that inUse accepts (the references now waiting). random
// defaults to systemRandomWord; tests hand in their own sequence.
uint32_t newTransferReference(const std::function<bool(uint32_t)>& inUse,
                              const RandomWords& random = systemRandomWord);

// The same, avoiding the numbers of a set.
uint32_t newTransferReference(const std::unordered_set<uint32_t>& waiting,
                              const RandomWords& random = systemRandomWord);
