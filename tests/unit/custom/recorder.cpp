#include "recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.h"
#include "platform/paths.h"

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
    std::vector<std::vector<std::string>> out;
    std::istringstream in(Read("/var/log/devsim.journal"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> words;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            words.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        const std::string& t = words[0];
        if (t.substr(t.rfind('/') + 1) == tool) {
            out.push_back(words);
        }
    }
    return out;
}

void QueueStatus(const std::string& tool, const std::vector<int>& statuses) {
    std::string text;
    for (int s : statuses) {
        text += std::to_string(s) + "\n";
    }
    Write("/var/sim/status/" + tool, text);
}

std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    std::istringstream in(Read("/var/log/update.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t close = line.find(']');
        if (line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[19] == '[' &&
            close != std::string::npos) {
            out.push_back(line.substr(close + 1));
        } else {
            out.push_back(line);
        }
    }
    return out;
}

bool Logged(const std::string& message) {
    for (const auto& m : LogMessages()) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

}  // namespace rec
