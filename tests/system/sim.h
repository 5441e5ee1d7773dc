// A simulated recorder for system tests: created fresh with devsim, with the
// real `update` binary (or any program) run inside it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/records.h"
#include "support/testkit.h"

namespace simtest {

struct RunOptions {
    std::string stdinData;    // fed to standard input, then closed
    bool stdinIsTty = false;  // run on a pseudo-terminal (see Pty tests)
    // With stdinIsTty: the input is typed only once standard output holds
    // this text (and the program had a moment to set up its terminal).
    std::string typeAfter;
    std::vector<std::pair<std::string, std::string>> env;  // extra variables
    int timeScale = 1;  // >1: time runs this many times faster (libfaketime)
    int timeoutSeconds = 120;
    std::string program;  // default: the update binary
};

struct RunResult {
    int status = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
    // With stdinIsTty: the terminal in line mode with echo when the program
    // had ended.
    bool ttyCooked = false;
};

class Sim {
  public:
    // devsim create with these extra arguments (for example {"--pub", "B1216P04"}).
    explicit Sim(const std::vector<std::string>& createArgs = {});
    // The same under $TMPDIR (default /tmp)/<rootPrefix>XXXXXX.
    Sim(const std::vector<std::string>& createArgs, const char* rootPrefix);
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    const std::string& Root() const { return root_; }
    // DIR + recorder path.
    std::string Path(const std::string& recorderPath) const;

    // The recorder's updater, /usr/bin/update (the build's binary).
    std::string Updater() const;
    // Puts a copy of another updater binary (a keyed one, an older one) in
    // its place; false when that fails.
    bool InstallUpdater(const std::string& binary) const;

    // Runs the recorder's updater with `args` (argv[1..]) on this recorder.
    RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) const;

    std::string Log() const;  // /var/log/update.log
    // Journal lines, each split at tabs, device root stripped.
    std::vector<std::vector<std::string>> Journal() const;
    // Journal lines of one tool (its recorder path, or a bare command name).
    std::vector<std::vector<std::string>> JournalOf(const std::string& tool) const;
    // Queues exit statuses for the stand-in named `tool` (one per call).
    void QueueStatus(const std::string& tool, const std::vector<int>& statuses) const;

    std::string Read(const std::string& recorderPath) const;
    void Write(const std::string& recorderPath, const std::string& content) const;
    bool Exists(const std::string& recorderPath) const;

    // The environment every process of the recorder gets.
    std::vector<std::string> Environment(const RunOptions& options) const;

  private:
    std::string root_;
};

// Runs a host command (argv) and returns its result; for tools like mkpkg.
RunResult RunHost(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether `hay` holds `needle`.
inline bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Whole-file helpers, lines of a text (support/testkit.h).
using testkit::Lines;
using testkit::ReadFile;
using testkit::WriteFile;
// Log messages: each record with its "date time[unit line]" prefix removed
// (support/records.h).
using testkit::LogMessages;
// Limits of a cross build's tests, where the target's programs run through
// qemu-user next to the host's tools (shells, sleep, date): empty when there
// is none, else the reason a case cannot run.
// - Only the target's programs scale their time (sim/host): a host tool
//   that sleeps, such as a shell script standing in for an updater, takes
//   real time.
std::string HostToolsOnRealClock();
// - qemu-user answers an ioctl it does not know with ENOSYS, where the
//   kernel says ENOTTY.
std::string UnknownIoctlIsNotEnotty();
// A fresh temporary directory under /tmp (removed by the caller).
using testkit::RemoveTree;
using testkit::TempDir;

}  // namespace simtest
