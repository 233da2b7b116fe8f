// varnel-server: the headless Hotline server.
#include "net/SocketError.h"
#include "protocol/HLServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    uint16_t port = 5500;
    int opt;
    while ((opt = ::getopt(argc, argv, "p:")) != -1) {
        if (opt == 'p') {
            port = static_cast<uint16_t>(std::strtoul(optarg, nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: varnel-server [-p port]\n");
            return 0;
        }
    }

    // Signals are taken by this thread alone, so the server thread never sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    HLServer server(port);
    int result = 0;
    std::thread serverThread([&] {
        try {
            std::printf("listening on port %u\n", port);
            std::fflush(stdout);
            server.run();
        } catch (const socket_error& e) {
            std::fprintf(stderr, "varnel-server: %s\n", e.what());
            result = 1;
        }
        // Whatever ended the server also ends the wait for signals.
        ::kill(::getpid(), SIGTERM);
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    serverThread.join();
    return result;
}
