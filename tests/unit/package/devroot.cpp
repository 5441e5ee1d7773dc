#include "devroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.h"
#include "platform/paths.h"

namespace pkgtest {
namespace {

int g_scratch = 0;

[[maybe_unused]] const bool g_root_installed =
    (testkit::InstallProcessRoot("nvrp", testkit::RootKind::kEmpty), true);

long long LogSize() {
    struct stat st;
    return stat(Path(path::kUpdateLog).c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

void WriteDev(const std::string& recorderPath, const std::string& content) {
    std::filesystem::path p(Path(recorderPath));
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), content);
}

void RemoveDev(const std::string& recorderPath) {
    std::filesystem::remove(Path(recorderPath));
}

std::string Scratch() {
    std::string dir = Root() + "/scratch/" + std::to_string(++g_scratch);
    std::filesystem::create_directories(dir);
    return dir;
}

Capture::Capture() {
    std::fflush(stdout);
    logStart_ = LogSize();
    ::testing::internal::CaptureStdout();
}

Capture::~Capture() {
    if (running_) {
        Stop();
    }
}

void Capture::Stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    std::fflush(stdout);
    console_ = ::testing::internal::GetCapturedStdout();
    std::string log = ReadFile(Path(path::kUpdateLog)).substr(static_cast<size_t>(logStart_));
    // A record: "YYYY-MM-DD HH:MM:SS[unit line]message"; messages may hold
    // line feeds, so a record starts only where the prefix pattern does.
    auto isStart = [&](std::size_t at) {
        return at + 20 <= log.size() && log[at + 4] == '-' && log[at + 7] == '-' &&
               log[at + 10] == ' ' && log[at + 13] == ':' && log[at + 16] == ':' &&
               log[at + 19] == '[';
    };
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t next = pos + 1;
        while (next < log.size() && !(log[next - 1] == '\n' && isStart(next))) {
            ++next;
        }
        std::string rec = log.substr(pos, next - pos);
        if (!rec.empty() && rec.back() == '\n') {
            rec.pop_back();
        }
        std::size_t close = rec.find(']');
        std::size_t open = rec.find('[');
        if (open != std::string::npos && close != std::string::npos) {
            std::string tag = rec.substr(open + 1, close - open - 1);
            units_.push_back(tag.substr(0, tag.find(' ')));
            messages_.push_back(rec.substr(close + 1));
        }
        pos = next;
    }
}

bool Capture::Logged(const std::string& message) const {
    for (const auto& m : messages_) {
        if (m == message) {
            return true;
        }
    }
    return false;
}

bool Capture::LoggedPrefix(const std::string& prefix) const {
    for (const auto& m : messages_) {
        if (m.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

Result RunProgram(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const std::string& a : argv) {
        cmd += testkit::ShellWord(a) + " ";
    }
    cmd += "2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return r;
}

}  // namespace pkgtest
