// A simulated recorder for the acquisition tests, made once per test process
// (testkit's process root, devsim create), with the process's device root
// pointed at it. Each test starts from empty /tmp files, an empty log and
// journal and a cleared run state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fetch/status.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/records.h"
#include "support/testkit.h"

namespace fetchtest {

[[maybe_unused]] inline const bool kProcessRoot =
    (testkit::InstallProcessRoot("nvrf", testkit::RootKind::kRecorder), true);

// Whole files (support/testkit.h); a file that is not there reads empty.
inline std::string ReadFile(const std::string& path) {
    return testkit::ReadFileIfAny(path);
}
using testkit::Exists;
using testkit::WriteFile;

using testkit::RandomBytes;

inline const std::string& DeviceRoot() {
    return testkit::ProcessRoot();
}

// DIR + recorder path.
inline std::string P(const std::string& recorderPath) {
    return testkit::ProcessPath(recorderPath);
}

// Log messages with their "date time[unit line]" prefix removed; a message
// that holds line feeds is one.
inline std::vector<std::string> Messages() {
    return testkit::RecordMessages(ReadFile(P(path::kUpdateLog)));
}

inline int CountMessage(const std::string& text) {
    const auto messages = Messages();
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

// Journal lines of one stand-in (by command name), split at tabs, tool dropped.
inline std::vector<std::vector<std::string>> JournalOf(const std::string& name) {
    auto out = testkit::JournalOf(ReadFile(P("/var/log/devsim.journal")), name);
    for (auto& fields : out) {
        fields.erase(fields.begin());
    }
    return out;
}

// Fresh state for every test.
class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string cmd = "rm -rf " + P("/tmp") + "/* " + P("/var/sim/status") + "/* " +
                          P("/var/sim") + "/*.port " + P("/var/sim") + "/*.timeout";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        WriteFile(P(path::kUpdateLog), "");
        WriteFile(P("/var/log/devsim.journal"), "");
        ASSERT_EQ(plat::LogOpen(plat::Dev(path::kUpdateLog)), 0);
        UPDATE_ResetRunState();
    }
    void TearDown() override { UPDATE_ResetRunState(); }
};

}  // namespace fetchtest
