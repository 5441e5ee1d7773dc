#include "recorder.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "support/records.h"

namespace rec {
namespace {

[[maybe_unused]] const bool g_root_installed =
    (testkit::InstallProcessRoot("nvrc", testkit::RootKind::kRecorder), true);

}  // namespace

std::string Read(const std::string& recorderPath) {
    return testkit::ReadFile(Path(recorderPath));
}

void Write(const std::string& recorderPath, const std::string& content) {
    testkit::WriteFile(Path(recorderPath), content);
}

int Sh(const std::string& command) {
    int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Reset() {
    Sh("rm -rf " + Quote(Path("/tmp")) + "/* " + Quote(Path("/var/sim/status")) + "/* " +
       Quote(Path("/var/sim/loadtools")) + " " + Quote(Path("/var/sim/flash_tool")) + " " +
       Quote(Path("/var/devcap/devcap.xml")));
    Write("/var/log/devsim.journal", "");
    Write("/var/log/update.log", "");
    Write("/proc/nvram", "");
}

std::vector<std::vector<std::string>> JournalOf(const std::string& tool) {
    return testkit::JournalOf(Read("/var/log/devsim.journal"), tool);
}

void QueueStatus(const std::string& tool, const std::vector<int>& statuses) {
    Write("/var/sim/status/" + tool, testkit::StatusQueue(statuses));
}

std::vector<std::string> LogMessages() {
    return testkit::LogMessages(Read("/var/log/update.log"));
}

bool Logged(const std::string& message) {
    const auto messages = LogMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace rec
