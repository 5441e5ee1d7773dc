/*
 * Brackets a stretch of test code: construction notes the log's size and redirects standard
 * output, and Stop() takes the printed text and parses the log bytes added since. Console and log
 * are both read only at Stop(), so the accessors are empty until then.
 */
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

void StartConsole() {
    // Text still buffered from before must reach the real output, not the capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}

std::string StopConsole() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

Capture::Capture() {
    logStart_ = LogSize();
    StartConsole();
}

Capture::~Capture() {
    Stop();
}

void Capture::Stop() {
    if (!running_) {
        return;
    }
    // Cleared first, so the destructor after an explicit Stop() does nothing.
    running_ = false;
    console_ = StopConsole();
    std::string log = ReadFileIfAny(LogPath());
    // A log now shorter than at the start yields no records instead of making substr throw.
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
