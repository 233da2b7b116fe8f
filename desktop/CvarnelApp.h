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

    CvarnelApp(int& argc, char** argv);
    // The window's font: Japanese texts need a CJK face.
    static QFont windowFont();
    int run();
};
