// A simulated recorder for the acquisition tests, made once per test process
// (devsim create), with the process's device root pointed at it. Each test
// starts from empty /tmp files, an empty log and journal and a cleared run
// state.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fetch/status.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/records.h"
#include "support/testkit.h"
#include "temp_dir.h"

namespace fetchtest {

// Set in child processes that share the parent's recorder.
inline constexpr char kChildVar[] = "FETCH_TEST_CHILD";

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

inline const std::string& DeviceRoot() {
    static const std::string root = [] {
        const char* env = std::getenv("UPDATE_DEVICE_ROOT");
        if (std::getenv(kChildVar) != nullptr && env != nullptr) {
            return std::string(env);
        }
        std::string dir = testtmp::MakeDir("nvrf");
        if (dir.empty()) {
            std::abort();
        }
        std::string cmd = std::string(DEVSIM) + " create " + dir + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::abort();
        }
        setenv("UPDATE_DEVICE_ROOT", dir.c_str(), 1);
        static std::string removeCmd = "rm -rf " + dir;
        std::atexit([] {
            if (std::system(removeCmd.c_str()) != 0) {
                std::fprintf(stderr, "could not remove the test recorder\n");
            }
        });
        return dir;
    }();
    plat::InitDeviceRoot();
    return root;
}

// DIR + recorder path.
inline std::string P(const std::string& recorderPath) {
    return DeviceRoot() + recorderPath;
}

// The message of a log record "YYYY-MM-DD HH:MM:SS[unit line]message", or
// false when the line does not start a record.
inline bool RecordMessage(const std::string& line, std::string* message) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd[";
    if (line.size() < sizeof kShape) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
            return false;
        }
    }
    std::size_t close = line.find(']');
    if (close == std::string::npos) {
        return false;
    }
    *message = line.substr(close + 1);
    return true;
}

// Log messages with their "date time[unit line]" prefix removed.
inline std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(P(path::kUpdateLog)));
    std::string line;
    while (std::getline(in, line)) {
        std::string message;
        if (RecordMessage(line, &message)) {
            out.push_back(message);
        } else if (!out.empty()) {
            out.back() += "\n" + line;
        }
    }
    return out;
}

inline int CountMessage(const std::string& text) {
    int n = 0;
    for (const auto& m : Messages()) {
        n += m == text ? 1 : 0;
    }
    return n;
}

// Journal lines of one stand-in (by command name), split at tabs, tool dropped.
inline std::vector<std::vector<std::string>> JournalOf(const std::string& name) {
    auto out = testkit::JournalOf(ReadFile(P("/var/log/devsim.journal")), name);
    for (auto& fields : out) {
        fields.erase(fields.begin());
    }
    return out;
}

using testkit::Exists;

// Fresh state for every test.
class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DeviceRoot();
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
