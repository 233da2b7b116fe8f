#pragma once

#include "Controls.h"
#include "CvarnelDlg.h"
#include "Prompter.h"
#include "support/TempDir.h"

#include <QString>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class TestClient;

// A prompter that answers from a list (Cancel when it runs out) and records each prompt with
// whether the server lock was free while it was up.
class AnsweringPrompter : public Prompter {
public:
    struct Prompt {
        QMessageBox::Icon icon;
        QString text;
        bool serverLockFree;
    };
    std::vector<Prompt> prompts;
    std::deque<bool> answers;

    bool ask(QWidget* parent, QMessageBox::Icon icon, const QString& text) override;
    void tell(QWidget* parent, QMessageBox::Icon icon, const QString& text) override;
};

// The window in a fresh working folder whose profile names a free loopback port; the
// window's server runs there. The folder is the current directory while the test runs.
class WindowFixture {
public:
    // profileExtra is appended to the profile ([ServerConfig] with the port comes first).
    explicit WindowFixture(const std::string& profileExtra = "");
    ~WindowFixture();

    // Opens the window and waits until its server answers on the port.
    void open();
    // Closes the window (asked and answered OK) and waits for the server thread.
    void quit();

    // The page of that class, and a control of it by its number.
    template <class Page> Page* page() const { return window->findChild<Page*>(); }
    template <class Control, class Page> Control* control(int id) const {
        return page<Page>()->template findChild<Control*>(controlName(id));
    }
    void showTab(int index);

    std::string profile() const { return fileContents(dir / "data/varnel.ini"); }
    // What the running server holds, read under its lock.
    ServerConfig runningConfig() const;
    std::string log(const std::string& name) const { return fileContents(dir / ("log/" + name)); }
    TestClient guest() const;

    TempDir dir;
    uint16_t port;
    AnsweringPrompter prompter;
    std::unique_ptr<CvarnelDlg> window;

private:
    CurrentFolder mInFolder;
};

// Input as the operator types it: each character a key press with its text, "\n" as Enter.
void typeText(QWidget* widget, const QString& text);
// Selects everything in a text field, then types text over it.
void retype(QWidget* widget, const QString& text);
// The CP932 bytes of a UTF-8 literal.
std::string cp932(const char* utf8);
