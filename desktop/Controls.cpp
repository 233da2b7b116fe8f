/*
 * Creates the pages' controls with names derived from their numbers and with shared defaults, and
 * checks number fields. The validator lets digits out of range stay in the field, where a style
 * change marks them, and leaves the refusal to the code that reads the field.
 */
#include "Controls.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

QString controlName(int id) {
    return QStringLiteral("id%1").arg(id);
}

QPushButton* makeButton(const QString& text, int id, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(controlName(id));
    // In a dialog, push buttons are auto-default unless told otherwise, and Enter could then press
    // them.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QCheckBox* makeCheck(const QString& text, int id, QWidget* parent) {
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(controlName(id));
    return check;
}

QLineEdit* makeLine(int id, QWidget* parent) {
    auto* line = new QLineEdit(parent);
    line->setObjectName(controlName(id));
    return line;
}

QLineEdit* makeNumber(int id, uint32_t min, uint32_t max, QWidget* parent) {
    QLineEdit* line = makeLine(id, parent);
    // The line is the validator's parent and so deletes it.
    line->setValidator(new RangeValidator(min, max, line));
    // A value out of range shows as it is typed, before an apply refuses it.
    QObject::connect(line, &QLineEdit::textChanged, line, [line] {
        line->setStyleSheet(line->hasAcceptableInput() ? QString()
                                                       : QStringLiteral("color: #c00000;"));
    });
    return line;
}

QPlainTextEdit* makeLines(int id, QWidget* parent) {
    auto* lines = new QPlainTextEdit(parent);
    lines->setObjectName(controlName(id));
    lines->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    lines->setTabChangesFocus(false);
    return lines;
}

void addIdleButton(QWidget* page) {
    QPushButton* idle = makeButton(QStringLiteral("Button1"), 2, page);
    idle->hide();
}

RangeValidator::RangeValidator(uint32_t min, uint32_t max, QObject* parent)
    : QValidator(parent), mMin(min), mMax(max) {}

// Invalid makes the line edit reject the keystroke, while Intermediate lets it stand. In a field
// for 1 to 65535, "8a" is Invalid, "70000" and an empty text are Intermediate, and "8080" is
// Acceptable.
QValidator::State RangeValidator::validate(QString& input, int&) const {
    for (QChar c : input) {
        if (c < QChar('0') || c > QChar('9'))
            return Invalid;
    }
    // No digits read as 0, as every number field does.
    bool ok = true;
    // Parsed in 64 bits, so values just above UINT32_MAX compare correctly; longer ones that
    // overflow clear ok.
    qulonglong value = input.isEmpty() ? 0 : input.toULongLong(&ok);
    if (!ok || value < mMin || value > mMax)
        return Intermediate;
    return Acceptable;
}
