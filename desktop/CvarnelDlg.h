#pragma once

#include "ServerLink.h"

#include <QDialog>
#include <QElapsedTimer>

#include <atomic>
#include <string>
#include <thread>

class CTabPg1;
class CTabPage2;
class CTabPage7;
class Prompter;
class QAction;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class TextPage;

// The main window: the seven tabs, the quit and hide buttons, the tray icon. It starts the
// server on a thread of its own when it opens and stops it when it closes; it reaches the
// server only through ServerLink, and asks or tells the operator only through the prompter,
// never while it holds the server lock.
class CvarnelDlg : public QDialog {
    Q_OBJECT
public:
    // The longest wait for the server thread after a quit; then the program ends regardless.
    static constexpr int kStopSeconds = 30;

    CvarnelDlg(const std::string& profilePath, Prompter& prompter, QWidget* parent = nullptr);
    // Stops the server and waits for its thread if no quit has done so.
    ~CvarnelDlg() override;

    // Shows the window as the placement file left it (minimized when it says nothing).
    void showAsPlaced();

    // The close request: asks, then stops the server, saves the placement and closes once the
    // server thread has ended. The window stays responsive while it waits.
    void requestClose();
    // The same without the question, for a stop the operator asked for elsewhere (the
    // session ends, Ctrl-C in the terminal).
    void closeWithoutAsking();
    bool serverThreadEnded() const noexcept { return mServerEnded.load(); }
    bool isStopping() const noexcept { return mStopping; }

    // The tray menu prepared as a right click on the tray icon shows it.
    QMenu* trayMenu();
    // Hiding needs a tray to come back from.
    bool canHide() const noexcept { return mTray != nullptr; }
    void hideToTray();
    void restoreFromTray();

    CTabPg1* logPage() const noexcept { return mLogPage; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void addPages();
    void addTray();
    void refreshPage(int index);
    void reloadSettings();
    void applySettings();
    void showServerName(const std::string& name);
    void restorePlacement();
    void savePlacement();
    void openFilesFolder();
    void showAbout();
    void prepareTrayMenu();
    void checkStopped();
    void startServer();

    std::string mProfilePath;
    Prompter& mPrompter;
    ServerLink mLink;
    QTabWidget* mTabs = nullptr;
    CTabPg1* mLogPage = nullptr;
    CTabPage2* mSettingsPage = nullptr;
    CTabPage7* mAutomaticPage = nullptr;
    TextPage* mTextPages[4] = {}; // agreement, news, ban list, rates: tabs 2 to 5
    QPushButton* mQuitButton = nullptr;
    QPushButton* mHideButton = nullptr;
    QSystemTrayIcon* mTray = nullptr; // null where the desktop has no tray
    QMenu* mTrayMenu = nullptr;
    QAction *mOpenFilesAction = nullptr, *mHideAction = nullptr, *mRestoreAction = nullptr,
            *mQuitAction = nullptr, *mAboutAction = nullptr;
    Qt::WindowStates mPlacedState = Qt::WindowMinimized;

    std::thread mServerThread;
    std::atomic<bool> mServerEnded{false};
    bool mStopping = false;
    bool mClosed = false;
    QTimer* mStopTimer = nullptr;
    QElapsedTimer mStopClock;
};
