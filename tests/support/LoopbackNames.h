#pragma once

#include "net/AsyncDNS.h"

// A resolver for tests that never asks the network: "localhost" is 127.0.0.1 and back, every
// other name or address has no answer. The server fixture installs it, so no test sends a name
// query off the machine.
class LoopbackNames : public LookupResolver {
public:
    std::optional<uint32_t> forward(const std::string& hostName) override;
    std::string reverse(uint32_t address) override;

    static LoopbackNames& instance();
};
