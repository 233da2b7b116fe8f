#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

class QPlainTextEdit;

// The server keeps its texts as CP932 bytes with CR line ends; the window shows them as
// Unicode with its own line breaks. Showing never drops a byte silently (what does not decode
// shows as U+FFFD); taking a text back is strict, so an edit that CP932 cannot hold is refused
// instead of being changed behind the operator's back.

// Bytes for display: CP932 decoded, CR LF, CR and LF each one line break.
QString shownText(std::string_view cp932);

// The text in CP932, or nothing when a character has no CP932 form.
std::optional<std::string> serverText(const QString& text);

// A multi-line text in the server's form: CP932 with CR line ends; nothing as above.
std::optional<std::string> serverLines(const QString& text);

// Fills a multi-line text with bytes (as shownText) and marks it unedited.
void showLines(QPlainTextEdit& edit, std::string_view cp932);
