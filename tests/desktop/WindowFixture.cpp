#include "WindowFixture.h"

#include "protocol/Charset.h"
#include "server/HLServer.h"
#include "server/ServerMain.h"
#include "support/ServerProcess.h"
#include "support/TestClient.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Tried from another thread, as a client's handler would take it.
bool serverLockFree() {
    bool free = true;
    std::thread([&] {
        if (HLServer* server = HLServer::instance()) {
            free = server->serverLock().try_lock();
            if (free)
                server->serverLock().unlock();
        }
    }).join();
    return free;
}

} // namespace

bool AnsweringPrompter::ask(QWidget*, QMessageBox::Icon icon, const QString& text) {
    prompts.push_back({icon, text, serverLockFree()});
    if (answers.empty())
        return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

void AnsweringPrompter::tell(QWidget*, QMessageBox::Icon icon, const QString& text) {
    prompts.push_back({icon, text, serverLockFree()});
}

namespace {

// The folder prepared and its profile written, before the fixture enters it.
const std::string& preparedFolder(const TempDir& dir, uint16_t port, const std::string& extra) {
    prepareWorkingFolder(dir.path());
    writeFile(dir / "data/varnel.ini",
              "[ServerConfig]\nport=" + std::to_string(port) + "\n" + extra);
    return dir.path();
}

} // namespace

WindowFixture::WindowFixture(const std::string& profileExtra)
    : port(freePortBlock()), mInFolder(preparedFolder(dir, port, profileExtra)) {}

WindowFixture::~WindowFixture() {
    window.reset();
}

void WindowFixture::open() {
    window = std::make_unique<CvarnelDlg>("data/varnel.ini", prompter);
    window->show();
    bool answers = QTest::qWaitFor(
        [&] {
            TestClient client;
            return client.connect(port) && client.handshake();
        },
        10000);
    ASSERT_TRUE(answers) << "the window's server does not answer on " << port;
}

void WindowFixture::quit() {
    prompter.answers.push_back(true);
    window->requestClose();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 15000));
    EXPECT_TRUE(window->serverThreadEnded());
}

void WindowFixture::showTab(int index) {
    window->findChild<QTabWidget*>(controlName(1002))->setCurrentIndex(index);
}

ServerConfig WindowFixture::runningConfig() const {
    ServerConfig config;
    EXPECT_TRUE(withServer([&](HLServer& server) { config = server.config(); }));
    return config;
}

TestClient WindowFixture::guest() const {
    TestClient client;
    EXPECT_TRUE(client.connect(port) && client.handshake());
    EXPECT_TRUE(client.login("guest", std::nullopt));
    return client;
}

void typeText(QWidget* widget, const QString& text) {
    for (QChar c : text) {
        if (c == QChar('\n')) {
            QTest::keyClick(widget, Qt::Key_Return);
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

void retype(QWidget* widget, const QString& text) {
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        line->selectAll();
    else if (auto* lines = qobject_cast<QPlainTextEdit*>(widget))
        lines->selectAll();
    if (text.isEmpty())
        QTest::keyClick(widget, Qt::Key_Delete);
    typeText(widget, text);
}

std::string cp932(const char* utf8) {
    return toCP932(utf8);
}
