// One simulated recorder for the whole test process: the device root is
// read once per process, so every test here shares it and Reset() puts it
// back to a clean state.
#pragma once

#include <string>
#include <vector>

#include "support/testkit.h"

namespace rec {

inline const std::string& Root() {
    return testkit::ProcessRoot();
}
// DIR + recorder path.
inline std::string Path(const std::string& recorderPath) {
    return testkit::ProcessPath(recorderPath);
}

std::string Read(const std::string& recorderPath);
void Write(const std::string& recorderPath, const std::string& content);
inline bool Exists(const std::string& recorderPath) {
    return testkit::Exists(Path(recorderPath));
}

// One shell word for the host shell.
inline std::string Quote(const std::string& text) {
    return testkit::ShellWord(text);
}
// Runs a command with the host shell; its exit status.
int Sh(const std::string& command);

// Empties the journal, the log, the status queues, the stand-ins' copies and
// the OEM working files.
void Reset();

// Journal lines of one tool (by bare name), each split at tabs.
std::vector<std::vector<std::string>> JournalOf(const std::string& tool);
// Statuses for the next calls of a stand-in.
void QueueStatus(const std::string& tool, const std::vector<int>& statuses);
// Messages of the log records written since Reset(), without their prefix.
std::vector<std::string> LogMessages();
bool Logged(const std::string& message);

}  // namespace rec
