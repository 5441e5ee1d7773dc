// The main thread's watch: the stall limit, and its suspension while a first
// stage waits for the updater it launched. Time runs 50 times faster here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

class Watch : public testing::Test {
  protected:
    void SetUp() override {
        pkgDir_ = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
    }
    Sim sim_{{"--pub", "B1216P04", "--inner", "NVR-OLD", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string pkgDir_;
};

// The watch's polls: the longest run of one-second sleeps of the updater's
// main thread (the reboot that may follow sleeps other lengths first).
std::size_t Polls(const Sim& sim) {
    std::size_t run = 0, longest = 0;
    for (const auto& words : sim.JournalOf("/tmp/memupdate")) {
        if (words.size() != 4 || words[1] != "nanosleep" || words[3] != "main") {
            continue;
        }
        run = words[2] == "1.000000000" ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// An operator who never answers the boot-loader question: the progress never
// rises, and after 601 polls the run ends as stalled and reboots.
TEST_F(Watch, StallEndsTheRunWithMinusFive) {
    PackageRecipe recipe;
    recipe.members = {{0, RandomBytes(9000, 21)}};
    MakePackage(pkgDir_, recipe);
    sim_.Write("/var/sim/sleeps", "");
    RunResult r = sim_.Run({"-local", pkgDir_, "-loop", "uboot", "-w"},
                           {.stdinIsTty = true, .timeScale = 50, .timeoutSeconds = 200});
    EXPECT_EQ(r.status, 251) << r.out;
    EXPECT_TRUE(Contains(r.out, "please confirm (y/n):"));
    EXPECT_TRUE(Contains(r.out, "Update failed. System reboot soon...\n")) << r.out;
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "r");  // rebooted although -w was given
    EXPECT_EQ(Polls(sim_), 601u);
}

// A second stage that takes longer than the stall limit: the first stage
// keeps waiting and finishes with the second stage's success.
TEST_F(Watch, LaunchedUpdaterMayTakeLongerThanTheStallLimit) {
    // The second stage is a shell script that sleeps.
    if (std::string why = HostToolsOnRealClock(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    PackageRecipe recipe;
    recipe.members = {
        {4, RandomBytes(5000, 22)},
        {8, "#!/bin/sh\nsleep 700\necho \"$@\" > " + sim_.Path("/tmp/second") + "\n"}};
    MakePackage(pkgDir_, recipe);
    RunResult r =
        sim_.Run({"-local", pkgDir_, "program", "-w"}, {.timeScale = 50, .timeoutSeconds = 200});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sim_.Exists("/tmp/second"));
    EXPECT_FALSE(Contains(r.out, "err:-5")) << r.out;
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "100");
}

}  // namespace
