/*
 * Writes dated one-line records to a log file, to standard output or to both. The FUNC_Log
 * functions format a message and pass it to WriteRecord and Console, which flush after writing;
 * they share one open file, set by LogOpen and cleared by LogClose. Without an open file, records
 * for it are dropped. Code that may not use stdio calls LogPrepare beforehand and later
 * LogPrintPrepared, which writes straight to the descriptors.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/sys.h"

namespace {

std::FILE* g_log = nullptr;

constexpr std::size_t kMessageMax = 2048;

bool EndsWithNewline(const char* s) {
    std::size_t n = std::strlen(s);
    return n > 0 && s[n - 1] == '\n';
}

// "date time[unit line]" of a record written now.
int FormatPrefix(const char* unit, int line, char* out, std::size_t size) {
    plat::LocalTime t = plat::Now();
    char date[12];
    char time[12];
    std::snprintf(date, sizeof date, "%.4d-%.2d-%.2d", t.year, t.month, t.day);
    std::snprintf(time, sizeof time, "%.2d:%.2d:%.2d", t.hour, t.minute, t.second);
    // The result is the length the full prefix would need, which can exceed the buffer; it is
    // negative on failure.
    return std::snprintf(out, size, "%s %s[%s %d]", date, time, unit, line);
}

void WriteRecord(const char* unit, int line, const char* message) {
    std::FILE* f = g_log;
    if (f == nullptr) {
        return;
    }
    char prefix[128];
    if (FormatPrefix(unit, line, prefix, sizeof prefix) < 0) {
        return;
    }
    // Holds the longest parts exactly: 127 characters of prefix, 2047 of message, a line end and
    // the NUL make 2176.
    char record[kMessageMax + 128];
    int n = std::snprintf(record, sizeof record, "%s%s%s", prefix, message,
                          EndsWithNewline(message) ? "" : "\n");
    if (n < 0) {
        return;
    }
    // snprintf reports the wanted length, so it is limited to what the buffer really holds.
    std::size_t len = static_cast<std::size_t>(n) < sizeof record ? static_cast<std::size_t>(n)
                                                                  : sizeof record - 1;
    if (len > 0 && record[len - 1] != '\n') {  // cut: keep the record one line
        record[len - 1] = '\n';
    }
    std::fwrite(record, 1, len, f);
    // Keeps records in order with the direct writes of LogPrintPrepared and leaves none in the
    // buffer if the process ends abruptly.
    std::fflush(f);
}

void Console(const char* message, bool addEol) {
    if (addEol && !EndsWithNewline(message)) {
        std::printf("%s\n", message);
    } else {
        std::fputs(message, stdout);
    }
    std::fflush(stdout);
}

}  // namespace

void FUNC_LogFile(const char* unit, int line, const char* fmt, ...) {
    // Tested first to spare the formatting when there is nowhere to write.
    if (g_log == nullptr) {
        return;
    }
    char message[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    WriteRecord(unit, line, message);
}

void FUNC_LogPrint(const char* unit, int line, const char* fmt, ...) {
    char message[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    WriteRecord(unit, line, message);
    Console(message, true);
}

void FUNC_LogPrintNoEol(const char* unit, int line, const char* fmt, ...) {
    char message[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    WriteRecord(unit, line, message);
    // The console line stays open for later output to continue it, while the file record still
    // gets its line end.
    Console(message, false);
}

void FUNC_LogReason(const char* unit, int line, const char* fmt, ...) {
    char message[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    // The message goes to one place only: the console stands in when no log is open.
    if (g_log != nullptr) {
        WriteRecord(unit, line, message);
    } else {
        Console(message, true);
    }
}

namespace plat {

int LogOpen(const char* effectivePath) {
    LogClose();
    // Append mode puts each write at the end of the file, including those made directly on the
    // descriptor. The former log is closed already, so a failed open leaves none.
    g_log = std::fopen(effectivePath, "a+");
    return g_log != nullptr ? 0 : -1;
}

void LogClose() {
    if (g_log != nullptr) {
        std::fclose(g_log);
        g_log = nullptr;
    }
}

bool LogIsOpen() {
    return g_log != nullptr;
}

PreparedRecord LogPrepare(const char* unit, int line) {
    PreparedRecord r{};
    // The descriptor is borrowed from the open log, so the record is usable only until LogClose.
    // The time in the prefix is that of preparing.
    r.LogFd = g_log != nullptr ? fileno(g_log) : -1;
    int n = FormatPrefix(unit, line, r.Prefix, sizeof r.Prefix);
    // Measured in the buffer, since n would be too large for a cut prefix.
    r.PrefixLength = n < 0 ? 0 : std::strlen(r.Prefix);
    return r;
}

// Only memcpy, strlen and write(2) from here on: safe in a vfork child.
void LogPrintPrepared(const PreparedRecord& record, const char* head, const char* detail) {
    char text[512];
    std::size_t n = 0;
    const char* const parts[] = {head, detail};
    for (const char* part : parts) {
        std::size_t len = std::strlen(part);
        // One byte is kept for the line end: the parts fill at most 511 of the 512.
        if (len > sizeof text - 1 - n) {
            len = sizeof text - 1 - n;
        }
        std::memcpy(text + n, part, len);
        n += len;
    }
    text[n++] = '\n';
    if (record.LogFd >= 0) {
        // Prefix and text are joined so that the record goes out in a single write.
        char line[sizeof record.Prefix + sizeof text];
        std::memcpy(line, record.Prefix, record.PrefixLength);
        std::memcpy(line + record.PrefixLength, text, n);
        ssize_t ignored = write(record.LogFd, line, record.PrefixLength + n);
        (void)ignored;
    }
    ssize_t ignored = write(STDOUT_FILENO, text, n);
    (void)ignored;
}

}  // namespace plat
