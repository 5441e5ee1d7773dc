// What a simulated recorder records, read back: the stand-ins' journal
// (/var/log/devsim.journal), their status queues (/var/sim/status/TOOL) and
// the run log's messages.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// Journal lines (one per call of a stand-in), each split at tabs: the tool
// as it was called, then its arguments.
std::vector<std::vector<std::string>> JournalLines(const std::string& journal);
// The journal lines of one tool: its path as called, or its bare name.
std::vector<std::vector<std::string>> JournalOf(const std::string& journal,
                                                const std::string& tool);
// The text of a status queue: the exit statuses of the next calls, one a line.
std::string StatusQueue(const std::vector<int>& statuses);
// Whether a line of the run log starts a record: "YYYY-MM-DD HH:MM:SS[".
bool IsRecordStart(const std::string& line);
// Log messages: each record with its "date time[unit line]" prefix removed;
// a continuation line of a message that holds line feeds stays a line of its
// own.
std::vector<std::string> LogMessages(const std::string& log);
// The records of a run log: the unit that wrote each and its message, with
// the line feeds of a message that holds them (a line before the first
// record is passed over).
struct LogRecord {
    std::string unit;
    std::string message;
};
std::vector<LogRecord> LogRecords(const std::string& log);
// The messages of LogRecords(log).
std::vector<std::string> RecordMessages(const std::string& log);

}  // namespace testkit
