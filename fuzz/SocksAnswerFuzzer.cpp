// The verdict on whatever a guest's port answers to the probe. The first byte picks the request
// (even: the first, odd: the second); the rest is the answer, at most one read's worth. Only an
// empty answer to the first request leaves the verdict open, the second request never hears of
// SOCKS 5, and the first byte alone decides.
#include "services/SocksAnswer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const SocksRequest request = data[0] % 2 == 0 ? SocksRequest::First : SocksRequest::Second;
    const std::string_view answer(reinterpret_cast<const char*>(data + 1),
                                  std::min(size - 1, kSocksAnswerLimit));
    const std::optional<SocksResult> verdict = readSocksAnswer(request, answer);

    if (verdict.has_value() == (answer.empty() && request == SocksRequest::First)) {
        __builtin_trap();
    }
    if (request == SocksRequest::Second && verdict == SocksResult::Version5) {
        __builtin_trap();
    }
    if ((verdict == SocksResult::Version4) != (!answer.empty() && answer[0] == '\0')) {
        __builtin_trap();
    }
    if (!answer.empty() && readSocksAnswer(request, answer.substr(0, 1)) != verdict) {
        __builtin_trap();
    }
    return 0;
}
