#include "CvarnelApp.h"

#include "CvarnelDlg.h"
#include "Prompter.h"

#include <QFont>

#include <atomic>
#include <clocale>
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
    // Qt has taken the operator's locale for the whole process, but the server's texts (the
    // wire, the logs, the web pages) read as the headless server writes them: "." as decimal
    // point, English names of days, English system error texts. Qt reads the locale for its
    // own display from the environment; only the character type stays as it set it (Qt needs
    // it to be UTF-8, which classes the bytes of the server's texts as "C" does). This runs
    // before the server thread starts.
    for (int category : {LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES})
        std::setlocale(category, "C");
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
