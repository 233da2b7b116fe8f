// Loopback endpoints on several addresses that share one port, as the services reach every
// address on the same port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

// make(index, port) binds endpoint index on port (0 for the first: any free one) and throws
// std::runtime_error when it cannot; a port taken on one of the addresses is tried again.
template <class Endpoint, class Make>
std::vector<std::unique_ptr<Endpoint>> onOnePort(size_t count, Make make) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        try {
            std::vector<std::unique_ptr<Endpoint>> endpoints;
            for (size_t i = 0; i < count; ++i)
                endpoints.push_back(
                    make(i, endpoints.empty() ? uint16_t{0} : endpoints.front()->port()));
            return endpoints;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no shared port");
}
