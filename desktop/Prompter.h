#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Where the window asks the operator and tells them things. Every question and notice goes
// through here, never while the server lock is held; tests put an answering prompter in.
class Prompter {
public:
    virtual ~Prompter() = default;
    // OK or Cancel; true for OK.
    virtual bool ask(QWidget* parent, QMessageBox::Icon icon, const QString& text) = 0;
    // A notice with an OK button.
    virtual void tell(QWidget* parent, QMessageBox::Icon icon, const QString& text) = 0;
};

// The operator's prompter: modal message boxes captioned like the program.
class MessageBoxPrompter : public Prompter {
public:
    bool ask(QWidget* parent, QMessageBox::Icon icon, const QString& text) override;
    void tell(QWidget* parent, QMessageBox::Icon icon, const QString& text) override;
};
