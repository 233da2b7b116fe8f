#pragma once

#include <QString>
#include <QValidator>

#include <cstdint>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// The controls of the pages, each named "id" + its number ("id1007"), so that what the window
// does can be found by the numbers it has always had.

QString controlName(int id);

// A push button that is never a default button: Enter never presses it.
QPushButton* makeButton(const QString& text, int id, QWidget* parent);
QCheckBox* makeCheck(const QString& text, int id, QWidget* parent);
QLineEdit* makeLine(int id, QWidget* parent);
// A number field: digits only, and a value outside min..max is not acceptable input (it shows
// in red as it is typed, and an apply refuses it).
QLineEdit* makeNumber(int id, uint32_t min, uint32_t max, QWidget* parent);
// A multi-line text: Enter makes a new line; word-wrapped, scrolling vertically.
QPlainTextEdit* makeLines(int id, QWidget* parent);
// The page's hidden "Button1" (id 2), which does nothing.
void addIdleButton(QWidget* page);

// Digits only; Acceptable within min..max, Intermediate outside (also when empty and 0 is
// below min), so that an apply can tell the operator instead of wrapping.
class RangeValidator : public QValidator {
public:
    RangeValidator(uint32_t min, uint32_t max, QObject* parent);
    State validate(QString& input, int& pos) const override;
    uint32_t minimum() const noexcept { return mMin; }
    uint32_t maximum() const noexcept { return mMax; }

private:
    uint32_t mMin, mMax;
};
