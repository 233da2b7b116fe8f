// varnel: the desktop program. The window runs the server on a thread of its own, shows its
// log and edits its settings; quitting the window stops the server.
#include "CvarnelApp.h"

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    CvarnelApp::blockStopSignals();
    CvarnelApp app(argc, argv);
    return app.run();
}
