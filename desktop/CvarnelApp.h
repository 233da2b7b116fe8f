#pragma once

#include <QApplication>

#include <string>

// The desktop program: names the profile file and runs the main window until it has closed
// (and with it the server).
class CvarnelApp : public QApplication {
    Q_OBJECT
public:
    // The profile, relative to the working folder.
    static constexpr const char* kProfilePath = "data/varnel.ini";

    // SIGINT and SIGTERM (Ctrl-C, the end of the session) close the window as its quit does,
    // without the question, so that the server stops cleanly. Call before anything starts a
    // thread (the application object does): every thread then leaves them to run()'s waiter.
    static void blockStopSignals();

    CvarnelApp(int& argc, char** argv);
    // The window's font: Japanese texts need a CJK face.
    static QFont windowFont();
    int run();
};
