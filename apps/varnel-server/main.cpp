// varnel-server: the headless Hotline server. It runs the server on a thread of its own, turns
// SIGINT and SIGTERM into a stop and SIGHUP into a reread of the settings; server-log lines (and
// the rate table's trace) also go to standard output.
#include "protocol/Charset.h"
#include "server/ServerMain.h"
#include "storage/ConsoleLog.h"
#include "storage/Log.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    // Only the waiting thread below takes these signals; every other thread blocks them.
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGUSR1);
    sigaddset(&handledSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Standard output gets the server log through a writer thread: a terminal that is paused
    // or a pipe that nobody reads costs lines, never the clients' service.
    ConsoleLogWriter console(STDOUT_FILENO, [](std::string_view line) {
        std::string text = cp932ToUtf8(line);
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
            text.replace(text.size() - 2, 2, "\n");
        return text;
    });
    setLogViewSink([&console](std::string_view line) { console.push(line); });
    setConsoleSink([&console](std::string_view line) { console.push(line); });

    int result = 0;
    pthread_t mainThread = pthread_self();
    std::thread serverThread([&] {
        result = serverMain(argc, argv);
        // However the server ended, the signal wait below must end too.
        pthread_kill(mainThread, SIGUSR1);
    });
    int signal = 0;
    // A reread runs here, on neither the loop thread nor the server thread.
    while (sigwait(&handledSignals, &signal) == 0 && signal == SIGHUP)
        rereadServerSettings();
    if (signal != SIGUSR1)
        requestServerStop();
    serverThread.join();
    setLogViewSink(nullptr);
    setConsoleSink(nullptr);
    console.stop();
    return result;
}
