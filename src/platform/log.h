// The run log "/var/log/update.log" and the two logging operations.
//
// A record is "YYYY-MM-DD HH:MM:SS[unit line]message" plus one line end
// (none added when the message ends with one). Records are written only
// while the log is open; the console part of FUNC_LogPrint always appears.
#pragma once

#include <cstdarg>
#include <cstddef>

// Source units that write records.
inline constexpr char kUnitUpdate[] = "update";
inline constexpr char kUnitComm[] = "update_comm";
inline constexpr char kUnitVerCmp[] = "ver_cmp";

// File only.
void FUNC_LogFile(const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// File and console; the console part gets a line end unless it has one.
void FUNC_LogPrint(const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// File and console, but the console part never gets a line end added.
void FUNC_LogPrintNoEol(const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The reason for a refusal that the caller reports with its own message:
// file only while the log is open; on the console when it is not (the
// delegation path runs without a log), so that the reason is never lost.
void FUNC_LogReason(const char* unit, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Call-site helpers: each source file defines `kLogUnit`.
#define LOG_FILE(...) FUNC_LogFile(kLogUnit, __LINE__, __VA_ARGS__)
#define LOG_PRINT(...) FUNC_LogPrint(kLogUnit, __LINE__, __VA_ARGS__)
#define LOG_PRINT_NOEOL(...) FUNC_LogPrintNoEol(kLogUnit, __LINE__, __VA_ARGS__)
#define LOG_REASON(...) FUNC_LogReason(kLogUnit, __LINE__, __VA_ARGS__)

namespace plat {

// Opens the log at `effectivePath` in mode "a+", closing any open handle
// first. Returns 0, or -1 when it cannot be opened (the log stays closed).
int LogOpen(const char* effectivePath);
void LogClose();
bool LogIsOpen();

// A record made ready in advance for a process that may call only
// async-signal-safe functions (the child of a vfork, which shares the
// parent's memory and must not take the locks of the log or of stdio): the
// date, time and source position of now, and the log's descriptor.
struct PreparedRecord {
    int LogFd;  // -1 while the log is closed
    char Prefix[96];
    std::size_t PrefixLength;
};
PreparedRecord LogPrepare(const char* unit, int line);
// The record of FUNC_LogPrint with the message `head` followed by `detail`,
// written with write(2) only: into the log (when it was open) and onto
// standard output, each with a line end.
void LogPrintPrepared(const PreparedRecord& record, const char* head, const char* detail);

}  // namespace plat
