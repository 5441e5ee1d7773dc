#include "capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/paths.h"
#include "records.h"
#include "testkit.h"

namespace testkit {
namespace {

std::string LogPath() {
    return plat::Dev(path::kUpdateLog);
}

long long LogSize() {
    struct stat st;
    return stat(LogPath().c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

Capture::Capture() {
    std::fflush(stdout);
    logStart_ = LogSize();
    ::testing::internal::CaptureStdout();
}

Capture::~Capture() {
    Stop();
}

void Capture::Stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    std::fflush(stdout);
    console_ = ::testing::internal::GetCapturedStdout();
    std::string log = ReadFileIfAny(LogPath());
    for (auto& r : LogRecords(log.substr(std::min(log.size(), static_cast<size_t>(logStart_))))) {
        units_.push_back(std::move(r.unit));
        messages_.push_back(std::move(r.message));
    }
}

bool Capture::Logged(const std::string& message) const {
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
}

bool Capture::LoggedPrefix(const std::string& prefix) const {
    return std::any_of(messages_.begin(), messages_.end(), [&](const std::string& m) {
        return m.compare(0, prefix.size(), prefix) == 0;
    });
}

}  // namespace testkit
