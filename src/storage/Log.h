#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// The server log (the log view and "varnel.log"), the error log and the four special logs.
// Every writer may be called from any thread; entries are written whole and in one order to
// the files and to the view. Texts are bytes and are never used as a format.
//
// Texts that come from clients (names, logins, file names) are written through logSafe: a log
// line's columns are TAB-separated and its lines reach the operator's terminal, so no client
// may add a column, a line or a terminal control sequence.

// How an entry names a user: peer address ("remote" once the connection is gone), account
// login and display name. The views must stay valid for the duration of the call.
struct LogSubject {
    std::string_view address;
    std::string_view login;
    std::string_view displayName;
};

// Sets the log folder, used as a prefix of the file names ("log/" gives "log/varnel.log").
// Until it is first called no file is written; a missing folder drops the file lines silently.
void setLogPath(std::string folder);

// Sets the receiver of every server-log line (kind TAB stamp TAB text CR LF); null removes it.
// The sink runs on the logging thread with the log lock held: it must hand the line on quickly
// and must not log itself. Once this returns, the previous sink is no longer running.
void setLogViewSink(std::function<void(std::string_view line)> sink);

// Sets the receiver of standard-output lines that are not server-log lines (logConsole); null
// removes it. The same rules as for the view sink apply; the headless server gives both to
// one writer, so these lines keep their place among the server-log lines.
void setConsoleSink(std::function<void(std::string_view line)> sink);

// A line (its text and line feed) for standard output only, not a log file or the view: the
// rate table's trace. It goes to the console sink at once, or without one straight to standard
// output, never held in a buffer.
void logConsole(std::string_view line);

// A text as it may enter a log line: it ends at its first NUL byte (as a C string would) and
// every other control byte (below 0x20, and 0x7F) becomes '?'.
std::string logSafe(std::string_view text);

// The text of a system error number (errno) for a log line; safe on any thread.
std::string errorText(int errorNumber);

// One server-log line of the given kind ("info", "BAN", "logout", ...) whose text is the fields
// joined by TAB, each field made logSafe.
void logServer(std::string_view kind, std::initializer_list<std::string_view> fields);
// The same with a single field.
void logServer(std::string_view kind, std::string_view text);

// One line in "error.log" and a line of kind "ERROR" in the server log: the source name, the
// source line number and the message made from format (at most 1023 bytes, made logSafe).
void logError(const char* source, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A special entry: one line in its file ("account.log", "connect.log", "download.log",
// "upload.log") and the same fields as a server-log line of kind "account", "connect",
// "download" or "upload", both with one stamp. Every field is made logSafe.
void logAccount(const LogSubject& subject, std::string_view action, std::string_view accountLogin);
void logConnect(const LogSubject& subject);
// detail, when not empty, is one more field (a folder transfer's item and byte counts).
void logDownload(const LogSubject& subject, std::string_view file, std::string_view detail = {});
void logUpload(const LogSubject& subject, std::string_view file, std::string_view detail = {});

// The stamp of an entry at time t in local time: "HH:MM:SS  MM/DD/YYYY " (two blanks in the
// middle, one at the end).
std::string logStamp(time_t t);

// Replaces the clock the stamps are taken from; null restores the system clock.
void setLogClockForTesting(std::function<time_t()> clock);
