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
// Log messages: each record with its "date time[unit line]" prefix removed;
// a continuation line of a message that holds line feeds stays a line of its
// own.
std::vector<std::string> LogMessages(const std::string& log);

}  // namespace testkit
