#include "CvarnelApp.h"

#include "CvarnelDlg.h"
#include "Prompter.h"

#include <QFont>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

sigset_t stopSignals() {
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGUSR1); // wakes the waiting thread at the end
    return waited;
}

} // namespace

void CvarnelApp::blockStopSignals() {
    const sigset_t waited = stopSignals();
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
}

CvarnelApp::CvarnelApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Varnel"));
    setFont(windowFont());
    // Hidden in the tray, the window is no "last window": closing a message box then must
    // not end the program. Only the window's own close does.
    setQuitOnLastWindowClosed(false);
}

QFont CvarnelApp::windowFont() {
    QFont font(QStringLiteral("Noto Sans CJK JP"), 9);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

int CvarnelApp::run() {
    const sigset_t waited = stopSignals();
    MessageBoxPrompter prompter;
    CvarnelDlg window(kProfilePath, prompter);
    connect(&window, &QDialog::finished, this, &QCoreApplication::quit);
    std::thread signalWait([&] {
        int signal = 0;
        sigwait(&waited, &signal);
        if (signal != SIGUSR1)
            QMetaObject::invokeMethod(&window, &CvarnelDlg::closeWithoutAsking,
                                      Qt::QueuedConnection);
    });
    window.showAsPlaced();
    int result = exec();
    pthread_kill(signalWait.native_handle(),
                 SIGUSR1); // a waiting thread ends; a done one ignores it
    signalWait.join();
    return result;
}
