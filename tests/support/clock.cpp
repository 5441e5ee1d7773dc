/*
 * Replaces the platform clock with one where pauses cost almost no real time. FakeSleep records
 * each pause and adds it to g_skipped, which FakeMillis adds to the real monotonic time. A 5000 ms
 * pause thus moves the clock by 5000 plus the real millisecond or so.
 */
#include "clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/sys.h"

namespace testkit {
namespace {

std::atomic<std::uint64_t> g_skipped{0};
std::mutex g_mutex;
std::vector<unsigned> g_pauses;

std::uint64_t FakeMillis() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000000L) + g_skipped.load();
}

void FakeSleep(unsigned ms) {
    {
        // Held only for the push, so Pauses() in another thread isn't blocked during the sleep.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pauses.push_back(ms);
    }
    g_skipped.fetch_add(ms);
    // One real millisecond, so that a loop polling for another thread still
    // lets it run.
    struct timespec ts {
        0, 1000000L
    };
    // An interrupted nanosleep leaves the remaining time in ts, and the loop sleeps just that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const plat::Clock kFakeClock = {FakeMillis, FakeSleep};

class FakeClockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { plat::SetClock(&kFakeClock); }
    void TearDown() override { plat::SetClock(nullptr); }
};

}  // namespace

void InstallFakeClock() {
    ::testing::AddGlobalTestEnvironment(new FakeClockEnvironment);
}

std::vector<unsigned> Pauses() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pauses;
}

void ForgetPauses() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pauses.clear();
}

}  // namespace testkit
