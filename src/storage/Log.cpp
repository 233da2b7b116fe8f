#include "storage/Log.h"

#include "storage/AtomicFile.h"
#include "storage/TextFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace {

// One lock for every log: a line reaches its file and the view before the next line starts,
// so both show the same order.
std::mutex gLogLock;
std::optional<std::string> gLogPath;                // unset until the configuration is known
std::function<void(std::string_view)> gViewSink;    // may be empty
std::function<void(std::string_view)> gConsoleSink; // may be empty
std::function<time_t()> gClock;                     // empty: the system clock

constexpr size_t kMaxErrorMessage = 1023;

time_t now() {
    return gClock ? gClock() : std::time(nullptr);
}

// Appends one line to a file of the log folder; any failure drops the line for that file.
void appendToFile(const char* fileName, std::string_view line) {
    if (!gLogPath)
        return;
    std::string path = *gLogPath + fileName;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    writeAll(fd, line);
    ::close(fd);
}

// The special files were text files: each line feed of a line is written as CR LF.
void appendTextLine(const char* fileName, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 2);
    for (char c : line) {
        if (c == '\n')
            bytes.push_back('\r');
        bytes.push_back(c);
    }
    appendToFile(fileName, bytes);
}

// Writes a server-log line to "varnel.log" and the view. Called with the lock held.
void writeServerLine(std::string_view kind, std::string_view stamp, std::string_view text) {
    std::string line;
    line.reserve(kind.size() + stamp.size() + text.size() + 4);
    line.append(kind).append("\t").append(stamp).append("\t").append(text).append("\r\n");
    appendToFile("varnel.log", line);
    if (gViewSink)
        gViewSink(line);
}

// The fields made logSafe and joined by TAB.
std::string joinFields(std::initializer_list<std::string_view> fields) {
    std::string text;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first)
            text += '\t';
        first = false;
        text += logSafe(field);
    }
    return text;
}

std::string subjectFields(const LogSubject& subject,
                          std::initializer_list<std::string_view> more = {}) {
    std::string fields = joinFields({subject.address, subject.login, subject.displayName});
    for (std::string_view field : more)
        fields.append("\t").append(logSafe(field));
    return fields;
}

// One special entry: file line "stamp TAB fields LF" and server-log line of kind with fields.
void writeSpecial(const char* fileName, std::string_view kind, const std::string& fields) {
    std::scoped_lock lock(gLogLock);
    std::string stamp = logStamp(now());
    std::string line;
    line.reserve(stamp.size() + fields.size() + 2);
    line.append(stamp).append("\t").append(fields).append("\n");
    appendTextLine(fileName, line);
    writeServerLine(kind, stamp, fields);
}

} // namespace

void setLogPath(std::string folder) {
    std::scoped_lock lock(gLogLock);
    gLogPath = std::move(folder);
}

void setLogViewSink(std::function<void(std::string_view line)> sink) {
    std::scoped_lock lock(gLogLock);
    gViewSink = std::move(sink);
}

void setConsoleSink(std::function<void(std::string_view line)> sink) {
    std::scoped_lock lock(gLogLock);
    gConsoleSink = std::move(sink);
}

void logConsole(std::string_view line) {
    {
        std::scoped_lock lock(gLogLock);
        if (gConsoleSink) {
            gConsoleSink(line);
            return;
        }
    }
    // No writer thread (the desktop program): one unbuffered write, outside the log lock.
    writeAll(STDOUT_FILENO, line);
}

void setLogClockForTesting(std::function<time_t()> clock) {
    std::scoped_lock lock(gLogLock);
    gClock = std::move(clock);
}

std::string logStamp(time_t t) {
    struct tm local {};
    if (!::localtime_r(&t, &local))
        local = tm{};
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d  %02d/%02d/%04d ", local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    return text;
}

std::string errorText(int errorNumber) {
    char buffer[128];
    // GNU strerror_r returns the text, which need not be in our buffer.
    return strerror_r(errorNumber, buffer, sizeof buffer);
}

std::string logSafe(std::string_view text) {
    std::string safe(untilNul(text));
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return safe;
}

void logServer(std::string_view kind, std::initializer_list<std::string_view> fields) {
    std::string text = joinFields(fields);
    std::scoped_lock lock(gLogLock);
    writeServerLine(kind, logStamp(now()), text);
}

void logServer(std::string_view kind, std::string_view text) {
    logServer(kind, {text});
}

void logError(const char* source, unsigned line, const char* format, ...) {
    char message[kMaxErrorMessage + 1];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        message[0] = '\0';
    std::string safeMessage = logSafe(message);

    // "stamp source line message": the stamp's own final blank and the separator make two.
    std::string entry;
    entry.append(source ? source : "")
        .append(" ")
        .append(std::to_string(line))
        .append(" ")
        .append(safeMessage);

    std::scoped_lock lock(gLogLock);
    std::string stamp = logStamp(now());
    appendTextLine("error.log", stamp + " " + entry + "\n");
    std::string viewLine = "ERROR\t" + stamp + " " + entry + "\r\n";
    appendToFile("varnel.log", viewLine);
    if (gViewSink)
        gViewSink(viewLine);
}

void logAccount(const LogSubject& subject, std::string_view action, std::string_view accountLogin) {
    writeSpecial("account.log", "account", subjectFields(subject, {action, accountLogin}));
}

void logConnect(const LogSubject& subject) {
    writeSpecial("connect.log", "connect", subjectFields(subject));
}

void logDownload(const LogSubject& subject, std::string_view file, std::string_view detail) {
    writeSpecial("download.log", "download",
                 detail.empty() ? subjectFields(subject, {file})
                                : subjectFields(subject, {file, detail}));
}

void logUpload(const LogSubject& subject, std::string_view file, std::string_view detail) {
    writeSpecial("upload.log", "upload",
                 detail.empty() ? subjectFields(subject, {file})
                                : subjectFields(subject, {file, detail}));
}
