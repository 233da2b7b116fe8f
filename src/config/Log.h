#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// The server log (the log view and "varnel.log"), the error log and the four special logs.
// Every writer may be called from any thread; entries are written whole and in one order to
// the files and to the view. Texts are bytes and are never used as a format.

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

// One server-log line of the given kind ("info", "BAN", "logout", ...).
void logServer(std::string_view kind, std::string_view text);

// One line in "error.log" and a line of kind "ERROR" in the server log: the source name, the
// source line number and the message made from format (at most 1023 bytes).
void logError(const char* source, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A special entry: one line in its file ("account.log", "connect.log", "download.log",
// "upload.log") and the same fields as a server-log line of kind "account", "connect",
// "download" or "upload", both with one stamp.
void logAccount(const LogSubject& subject, std::string_view action, std::string_view accountLogin);
void logConnect(const LogSubject& subject);
void logDownload(const LogSubject& subject, std::string_view file);
void logUpload(const LogSubject& subject, std::string_view file);

// The stamp of an entry at time t in local time: "HH:MM:SS  MM/DD/YYYY " (two blanks in the
// middle, one at the end).
std::string logStamp(time_t t);

// Replaces the clock the stamps are taken from; null restores the system clock.
void setLogClockForTesting(std::function<time_t()> clock);
