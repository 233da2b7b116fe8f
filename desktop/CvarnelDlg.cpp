/*
 * Lays out the main window, runs the server on a second thread and carries settings between the
 * pages and the server link. Settings flow both ways: reloadSettings fills two pages from the
 * link, and applySettings gathers both pages into one edit and hands it back. Closing happens in
 * stages: requestClose asks, closeWithoutAsking requests the stop and starts a timer, and
 * checkStopped joins the thread and ends the dialog. mStopping and mClosed belong to the window's
 * thread; mServerEnded is atomic because the server thread sets it.
 */
#include "CvarnelDlg.h"

#include "CAboutDlg.h"
#include "CTabPage2.h"
#include "CTabPage3.h"
#include "CTabPage4.h"
#include "CTabPage5.h"
#include "CTabPage6.h"
#include "CTabPage7.h"
#include "CTabPg1.h"
#include "Controls.h"
#include "DesktopText.h"
#include "Prompter.h"
#include "SettingsEdit.h"
#include "config/WindowPlacement.h"
#include "files/FileTree.h"
#include "server/ServerMain.h"
#include "storage/Log.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>

namespace {

const QString kQuestionQuit = QStringLiteral("終了してもよろしいですか？"); // 500
const QString kPortChanged = QStringLiteral("ポート番号が変更されました。Varnelを再起動しなければ"
                                            "設定は反映されません。");     // 501
const QString kAboutItem = QStringLiteral("バージョン情報 varnel(&A)..."); // 300

// Longest tray tooltip, in QString characters; showServerName cuts longer server names to this.
constexpr int kTrayTipLength = 127;
constexpr int kStopPollMilliseconds = 50;

// The window's size, given in dialog units of its font as the window has always been laid out.
QSize dialogUnits(const QFont& font, int width, int height) {
    // A horizontal unit is a quarter of the average letter width, a vertical one an eighth of the
    // font height. The alphabet has 52 letters, so dividing by 26 gives twice the average, and
    // adding 1 before halving rounds it. With an advance of 364 and a height of 16, baseX is (14 +
    // 1) / 2 = 7, and 343 by 247 units become 600 by 494 pixels.
    QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int baseX = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    const int baseY = metrics.height();
    return {width * baseX / 4, height * baseY / 8};
}

} // namespace

// The order of the steps matters: the About action must exist before addTray puts it in the tray
// menu, the tray before canHide sets the hide button, and the pages before the layout, the log
// sink and the first fill. The server starts last, when everything it can reach is in place.
CvarnelDlg::CvarnelDlg(const std::string& profilePath, Prompter& prompter, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      mProfilePath(profilePath), mPrompter(prompter), mLink(profilePath) {
    // The About item sits in the window's context menu.
    mAboutAction = new QAction(kAboutItem, this);
    connect(mAboutAction, &QAction::triggered, this, &CvarnelDlg::showAbout);
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    addAction(mAboutAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    setWindowIcon(programIcon());
    addTray();
    addPages();

    mQuitButton = makeButton(QStringLiteral("終了"), 1, this);
    mHideButton = makeButton(QStringLiteral("トレイに格納"), 1001, this);
    mHideButton->setEnabled(canHide());
    connect(mQuitButton, &QPushButton::clicked, this, &CvarnelDlg::requestClose);
    connect(mHideButton, &QPushButton::clicked, this, &CvarnelDlg::hideToTray);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mQuitButton);
    buttons->addStretch(1);
    buttons->addWidget(mHideButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mTabs, 1);
    layout->addLayout(buttons);
    // Taken after the layout is complete, so that sizeHint covers all the controls; a font or
    // style that needs more room than the dialog units give enlarges the window.
    setFixedSize(dialogUnits(font(), 343, 247).expandedTo(sizeHint()));

    restorePlacement();
    // The sink runs on whichever thread logs, so it captures just the queue's address and touches
    // no widget. It is set before startServer so that the server's first lines reach the log page.
    setLogViewSink([queue = &mLogPage->queue()](std::string_view line) { queue->push(line); });
    reloadSettings();
    showServerName(mLink.settings().name);

    mStopTimer = new QTimer(this);
    connect(mStopTimer, &QTimer::timeout, this, &CvarnelDlg::checkStopped);
    startServer();
}

// After a normal quit checkStopped has already joined the thread, and joinable() is false.
// Otherwise the join here has no time limit. It must come before the members go, since the thread
// uses this object; the sink is removed after it, so the server's last lines still arrive, but
// before QWidget deletes the log page that owns the queue.
CvarnelDlg::~CvarnelDlg() {
    if (mServerThread.joinable()) {
        if (!mServerEnded)
            requestServerStop();
        mServerThread.join();
    }
    setLogViewSink(nullptr);
}

void CvarnelDlg::addPages() {
    mTabs = new QTabWidget(this);
    mTabs->setObjectName(controlName(1002));
    mLogPage = new CTabPg1(mTabs);
    mSettingsPage = new CTabPage2(mTabs);
    mTextPages[0] = new CTabPage3(mLink, mPrompter, mTabs);
    mTextPages[1] = new CTabPage4(mLink, mPrompter, mTabs);
    mTextPages[2] = new CTabPage5(mLink, mPrompter, mTabs);
    mTextPages[3] = new CTabPage6(mLink, mPrompter, mTabs);
    mAutomaticPage = new CTabPage7(mTabs);
    mTabs->addTab(mLogPage, QStringLiteral("ログ"));
    mTabs->addTab(mSettingsPage, QStringLiteral("設定"));
    mTabs->addTab(mTextPages[0], QStringLiteral("アグリーメント"));
    mTabs->addTab(mTextPages[1], QStringLiteral("ニュース"));
    mTabs->addTab(mTextPages[2], QStringLiteral("BAN設定"));
    mTabs->addTab(mTextPages[3], QStringLiteral("レート設定"));
    mTabs->addTab(mAutomaticPage, QStringLiteral("自動処理設定"));
    mTabs->setCurrentIndex(0);
    // Connected after the tabs are added and the first is selected, so that building the pages
    // does not trigger reloads.
    connect(mTabs, &QTabWidget::currentChanged, this, &CvarnelDlg::refreshPage);
    connect(mSettingsPage, &CTabPage2::applyRequested, this, &CvarnelDlg::applySettings);
    connect(mSettingsPage, &CTabPage2::cancelRequested, this, &CvarnelDlg::reloadSettings);
    connect(mAutomaticPage, &CTabPage7::applyRequested, this, &CvarnelDlg::applySettings);
    connect(mAutomaticPage, &CTabPage7::reloadRequested, this, &CvarnelDlg::reloadSettings);
}

void CvarnelDlg::addTray() {
    mTrayMenu = new QMenu(this);
    mOpenFilesAction = mTrayMenu->addAction(QStringLiteral("ファイルフォルダを開く(&O)"), this,
                                            &CvarnelDlg::openFilesFolder);
    mTrayMenu->addSeparator();
    mHideAction =
        mTrayMenu->addAction(QStringLiteral("トレイに格納(&Y)"), this, &CvarnelDlg::hideToTray);
    mRestoreAction =
        mTrayMenu->addAction(QStringLiteral("復元(&R)"), this, &CvarnelDlg::restoreFromTray);
    mQuitAction = mTrayMenu->addAction(QStringLiteral("終了(&Q)"), this, &CvarnelDlg::requestClose);
    mTrayMenu->addSeparator();
    mTrayMenu->addAction(mAboutAction);
    connect(mTrayMenu, &QMenu::aboutToShow, this, &CvarnelDlg::prepareTrayMenu);

    // The early return leaves mTray null, which canHide, showServerName and checkStopped test. The
    // menu and its actions exist by then, so trayMenu and closeWithoutAsking can use them without
    // a tray.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        mHideAction->setEnabled(false);
        return;
    }
    mTray = new QSystemTrayIcon(programIcon(), this);
    mTray->setToolTip(QStringLiteral("Varnel"));
    mTray->setContextMenu(mTrayMenu);
    connect(mTray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Only a plain click toggles the window; the context menu click and the other
                // reasons are ignored. A minimized window still counts as visible to Qt, so a
                // click hides it.
                if (why != QSystemTrayIcon::Trigger)
                    return;
                if (isVisible())
                    hideToTray();
                else
                    restoreFromTray();
            });
    mTray->show();
}

QMenu* CvarnelDlg::trayMenu() {
    prepareTrayMenu();
    return mTrayMenu;
}

// Runs before each showing of the menu, through aboutToShow or trayMenu. Exactly one of hide and
// restore is visible; whether hide is enabled is a separate matter, settled once in addTray.
void CvarnelDlg::prepareTrayMenu() {
    const bool visible = isVisible();
    if (visible) {
        raise();
        activateWindow();
    }
    mHideAction->setVisible(visible);
    mRestoreAction->setVisible(!visible);
}

void CvarnelDlg::hideToTray() {
    if (canHide())
        hide();
}

void CvarnelDlg::restoreFromTray() {
    // showNormal also clears a minimized or maximized state, which a plain show would keep.
    showNormal();
    raise();
    activateWindow();
}

// The indexes follow the addTab order in addPages: 1 and 6 are the two settings pages, and 2 to 5
// map to mTextPages 0 to 3, so tab 3 reloads mTextPages[1]. The log tab, 0, needs no reload.
// Inserting or moving a tab means changing these numbers.
void CvarnelDlg::refreshPage(int index) {
    if (index == 1 || index == 6)
        reloadSettings();
    else if (index >= 2 && index <= 5)
        mTextPages[index - 2]->reload();
}

void CvarnelDlg::reloadSettings() {
    const ServerConfig& config = mLink.settings();
    mSettingsPage->fill(config);
    mAutomaticPage->fill(config);
}

void CvarnelDlg::applySettings() {
    SettingsEdit edit;
    QStringList refusals;
    // Both pages are read even if the first refuses something, so that the operator sees all
    // refusals in one notice. A single refusal stops the whole apply before the configuration is
    // touched.
    mSettingsPage->read(edit, refusals);
    mAutomaticPage->read(edit, refusals);
    if (!refusals.isEmpty()) {
        mPrompter.tell(this, QMessageBox::Warning,
                       QStringLiteral("設定は変更されていません。\n") + refusals.join(QChar('\n')));
        return;
    }
    bool portChanged = false;
    std::string name;
    bool saved = mLink.changeSettings([&](ServerConfig& config) {
        // The old port must be compared before applyTo overwrites it. The name is copied out
        // because config may be the running server's and is to be used only inside this call.
        portChanged = edit.port != config.port;
        edit.applyTo(config);
        name = config.name;
    });
    // The lock is free again: now the operator may be told.
    if (portChanged)
        mPrompter.tell(this, QMessageBox::Information, kPortChanged);
    showServerName(name);
    if (!saved)
        mPrompter.tell(this, QMessageBox::Warning,
                       QStringLiteral("設定ファイルを書き込めませんでした。"));
    // Refills the pages from the configuration now in force, also after a failed write.
    reloadSettings();
}

void CvarnelDlg::showServerName(const std::string& name) {
    const QString shown = shownText(name);
    setWindowTitle(QStringLiteral("Varnel - ") + shown);
    if (mTray)
        mTray->setToolTip(shown.left(kTrayTipLength));
}

void CvarnelDlg::restorePlacement() {
    WindowPlacement placement = loadWindowPlacement(mProfilePath);
    QPoint at = pos();
    move(placement.left.value_or(at.x()), placement.top.value_or(at.y()));
    if (placement.showCmd) {
        if (*placement.showCmd == WindowPlacement::kMinimized)
            mPlacedState = Qt::WindowMinimized;
        else if (*placement.showCmd == WindowPlacement::kMaximized)
            mPlacedState = Qt::WindowMaximized;
        else
            mPlacedState = Qt::WindowNoState;
    }
}

void CvarnelDlg::showAsPlaced() {
    setWindowState(mPlacedState);
    show();
}

void CvarnelDlg::savePlacement() {
    QRect normal = isMinimized() || isMaximized() ? normalGeometry() : frameGeometry();
    if (normal.isNull())
        normal = frameGeometry();
    WindowPlacement placement;
    // Right and bottom are one past the last pixel, unlike QRect::right(): left 100 and width 300
    // store 400, where right() would give 399.
    placement.left = normal.left();
    placement.top = normal.top();
    placement.right = normal.left() + normal.width();
    placement.bottom = normal.top() + normal.height();
    placement.showCmd = isMinimized()   ? WindowPlacement::kMinimized
                        : isMaximized() ? WindowPlacement::kMaximized
                                        : WindowPlacement::kNormal;
    if (!saveWindowPlacement(mProfilePath, placement))
        logError("CvarnelDlg", __LINE__, "unable to write %s: %s", mProfilePath.c_str(),
                 errorText(errno).c_str());
}

void CvarnelDlg::openFilesFolder() {
    // The folder the server shares: an absolute files_path as it is, a relative one below the
    // working folder.
    const std::string folder = absolutePath(mLink.settings().filesPath);
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(folder))));
}

void CvarnelDlg::showAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CvarnelDlg::startServer() {
    // The flag is set as the thread's last act, so a join after seeing it true returns almost at
    // once. The thread uses this object, which therefore has to outlive it.
    mServerThread = std::thread([this] {
        serverMain(0, nullptr);
        mServerEnded = true;
    });
}

void CvarnelDlg::requestClose() {
    if (mStopping)
        return;
    // The message box runs its own event loop, so a stop may begin while the question is open;
    // closeWithoutAsking tests mStopping again for that reason.
    if (!mPrompter.ask(this, QMessageBox::Warning, kQuestionQuit))
        return;
    closeWithoutAsking();
}

void CvarnelDlg::closeWithoutAsking() {
    if (mStopping)
        return;
    mStopping = true;
    mQuitButton->setEnabled(false);
    mQuitAction->setEnabled(false);
    if (!mServerEnded)
        requestServerStop();
    // Saved before the wait, so that the placement is kept even if checkStopped has to end the
    // process.
    savePlacement();
    mStopClock.start();
    // A server that has already ended closes the window at once, and the timer is then not needed.
    checkStopped();
    if (!mClosed)
        mStopTimer->start(kStopPollMilliseconds);
}

void CvarnelDlg::checkStopped() {
    if (mServerEnded) {
        mStopTimer->stop();
        mServerThread.join();
        if (mTray)
            mTray->hide();
        // Set before done(), so that closeEvent and reject let the window go from here on.
        mClosed = true;
        done(0);
        return;
    }
    // The limit is 30 * 1000 = 30000 ms. _Exit runs no destructors or exit handlers; an ordinary
    // exit path could block on joining the thread that is stuck.
    if (mStopClock.elapsed() >= kStopSeconds * 1000) {
        logError("CvarnelDlg", __LINE__, "the server did not stop within %d seconds", kStopSeconds);
        std::_Exit(EXIT_FAILURE);
    }
}

void CvarnelDlg::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape stay with the control that has the focus; nothing closes the window
    // or presses a button but a click. The help key does nothing.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_F1:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CvarnelDlg::closeEvent(QCloseEvent* event) {
    if (mClosed) {
        event->accept();
        return;
    }
    // The window has to stay open while the question is asked and the server stops; checkStopped
    // closes it later through done().
    event->ignore();
    requestClose();
}

void CvarnelDlg::reject() {
    // Escape and the window manager reach here; only a close request ends the window.
    if (mClosed)
        QDialog::reject();
}
