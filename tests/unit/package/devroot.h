// One device root for the whole package test process (the root is read once
// per process): fixed recorder paths map into a fresh temporary directory,
// and the run log is open there.
#pragma once

#include <string>
#include <vector>

#include "support/testkit.h"

namespace pkgtest {

inline const std::string& Root() {
    return testkit::ProcessRoot();
}
// DIR + recorder path.
inline std::string Path(const std::string& recorderPath) {
    return testkit::ProcessPath(recorderPath);
}

// Writes (creating directories) or removes a file of the simulated recorder.
void WriteDev(const std::string& recorderPath, const std::string& content);
void RemoveDev(const std::string& recorderPath);

// Host files.
using testkit::ReadFile;
using testkit::WriteFile;
// A fresh scratch directory for one test (removed at the end of the process).
std::string Scratch();

// A host program run with its words quoted, standard error joined to its
// output: the exit status (128 after a signal) and everything it printed.
struct Result {
    int status;
    std::string out;
};
Result RunProgram(const std::vector<std::string>& argv);

// Captures the console and the log records written between Start() and Stop().
class Capture {
  public:
    Capture();
    ~Capture();
    void Stop();
    const std::string& Console() const { return console_; }
    // Log messages with their "date time[unit line]" prefix removed.
    const std::vector<std::string>& Messages() const { return messages_; }
    // Units of the records, in order.
    const std::vector<std::string>& Units() const { return units_; }
    bool Logged(const std::string& message) const;
    bool LoggedPrefix(const std::string& prefix) const;

  private:
    bool running_ = true;
    long long logStart_ = 0;
    std::string console_;
    std::vector<std::string> messages_;
    std::vector<std::string> units_;
};

}  // namespace pkgtest
