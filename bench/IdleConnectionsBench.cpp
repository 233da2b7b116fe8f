// Many Hotline connections that pass the handshake and then stay idle: the server's resident
// memory per connection and the time for all of them to connect.
//
//   idle_connections_bench [--server build/varnel-server] [--connections N] [--tls 1]
//                                                                          (default 10000)
//
// --tls 1: the connections reach the TLS port (the port + 100; any certificate accepted, the
// name "hotline" as SNI) and stay idle after the TLS handshake and the Hotline one.
//
// It starts the server in a fresh temporary working folder on a free loopback port and reads
// the server's VmRSS before and after.
#include "BenchSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

namespace {

// One connection, over TLS when ssl is set.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
};

bool readExactly(const Connection& c, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = c.ssl ? SSL_read(c.ssl, buffer + got, static_cast<int>(n - got))
                          : ::recv(c.fd, buffer + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = "build/varnel-server";
    int connections = 10000;
    bool tls = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--server"))
            program = argv[i + 1];
        else if (!std::strcmp(argv[i], "--connections"))
            connections = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--tls"))
            tls = std::atoi(argv[i + 1]) != 0;
    }
    SSL_CTX* tlsContext = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (tlsContext) {
        SSL_CTX_set_verify(tlsContext, SSL_VERIFY_NONE, nullptr);
        // The key exchange current clients offer first, whatever this machine's defaults say.
        SSL_CTX_set1_groups_list(tlsContext, "X25519:P-256:P-384");
    }
    raiseDescriptorLimit();
    // Ten connections per source address; the clients spread over 127.1.x.y.
    ServerUnderTest server(program, "max_client_per_addr=10\n");
    long before = residentKiB(server.pid());

    static const char hello[12] = {'T', 'R', 'T', 'P', 'H', 'O', 'T', 'L', 0, 1, 0, 2};
    std::vector<Connection> all;
    all.reserve(static_cast<size_t>(connections));
    const auto port = static_cast<uint16_t>(server.port() + (tls ? 100 : 0));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        Connection c;
        c.fd = connectLoopback(port, 0x7F010000u + static_cast<uint32_t>(i / 10));
        if (c.fd >= 0 && tlsContext) {
            c.ssl = SSL_new(tlsContext);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_tlsext_host_name(c.ssl, "hotline");
        }
        const bool sent =
            c.ssl ? SSL_connect(c.ssl) == 1 && SSL_write(c.ssl, hello, sizeof hello) == sizeof hello
                  : c.fd >= 0 && ::send(c.fd, hello, sizeof hello, 0) == sizeof hello;
        if (!sent) {
            std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        all.push_back(c);
    }
    char reply[8];
    for (const Connection& c : all) {
        if (!readExactly(c, reply, sizeof reply) || std::memcmp(reply, "TRTP\0\0\0\0", 8) != 0) {
            std::fprintf(stderr, "bad handshake reply\n");
            return 1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = residentKiB(server.pid());

    std::printf("connections            %d%s\n", connections, tls ? " over TLS" : "");
    std::printf("connect + handshake    %.3f s (%.0f per second)\n", seconds,
                connections / seconds);
    std::printf("server RSS before      %ld KiB\n", before);
    std::printf("server RSS after       %ld KiB\n", after);
    std::printf("per connection         %.2f KiB\n",
                static_cast<double>(after - before) / connections);
    for (Connection& c : all) {
        if (c.ssl)
            SSL_free(c.ssl);
        ::close(c.fd);
    }
    if (tlsContext)
        SSL_CTX_free(tlsContext);
    return 0;
}
