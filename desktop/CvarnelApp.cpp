#include "CvarnelApp.h"

#include "CvarnelDlg.h"
#include "Prompter.h"

#include <QFont>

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
    MessageBoxPrompter prompter;
    CvarnelDlg window(kProfilePath, prompter);
    connect(&window, &QDialog::finished, this, &QCoreApplication::quit);
    window.showAsPlaced();
    return exec();
}
