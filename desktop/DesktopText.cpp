/*
 * Converts texts between the server's CP932 bytes with CR line ends and Qt's Unicode strings with
 * LF.
 */
#include "DesktopText.h"

#include "protocol/Charset.h"

#include <QPlainTextEdit>

#include <stdexcept>

QString shownText(std::string_view cp932) {
    QString text = QString::fromStdString(cp932ToUtf8(cp932));
    // The pair goes first; replacing lone CRs first would turn each CR LF into two line breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    return text;
}

std::optional<std::string> serverText(const QString& text) {
    try {
        return toCP932(text.toStdString());
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> serverLines(const QString& text) {
    QString lines = text;
    lines.replace(QChar('\n'), QChar('\r'));
    return serverText(lines);
}

void showLines(QPlainTextEdit& edit, std::string_view cp932) {
    edit.setPlainText(shownText(cp932));
    // Later edits set the flag again, which tells typed changes from loaded text.
    edit.document()->setModified(false);
}
