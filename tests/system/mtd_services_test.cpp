// Counting MTD devices, stopping the jffs2 collectors and unlocking a NOR
// chip, on simulated recorders.
#include <gtest/gtest.h>

#include <string>

#include "system/sim.h"

namespace {

using namespace simtest;

// Each test prepares a simulated recorder's files, runs a separate driver program in it through
// Service with an operation and a board key, then judges the result from outside. The evidence is
// the driver's output, the journal of killall calls, and the flash trace and sidecar files.
// Recorder files must be set up before Service is called, since the driver works on what it finds
// there.
RunResult Service(const Sim& sim, const std::string& what, const std::string& key = "0") {
    return sim.Run({what, key}, {.program = DRIVER_DIR "/mtd_services_driver"});
}

TEST(MtdServices, CountsDeviceLinesAndStopsOneCollectorEach) {
    Sim sim;
    std::string mtd = "dev:    size   erasesize  name\n";
    for (int i = 0; i < 9; ++i) {
        mtd += "mtd" + std::to_string(i) + ": 00020000 00020000 \"p" + std::to_string(i) + "\"\n";
    }
    // With the header and this line the list has 11 lines, but just the nine starting with "mtd"
    // and a number may count.
    mtd += "not a device line\n";
    sim.Write("/proc/mtd", mtd);
    EXPECT_EQ(Service(sim, "count").out, "count=9\n");
    RunResult r = Service(sim, "stopgc");
    auto kills = sim.JournalOf("killall");
    // An assertion that ends the test, because the loop below indexes kills[0] to kills[8] and
    // would read past a shorter journal.
    ASSERT_EQ(kills.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(kills[i], (std::vector<std::string>{"/bin/killall", "-9",
                                                      "jffs2_gcd_mtd" + std::to_string(i)}));
        EXPECT_TRUE(
            Contains(r.out, "kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(i) + "\n"));
    }
}

TEST(MtdServices, MissingListMeansNoDevicesAndNoKill) {
    Sim sim;
    std::remove(sim.Path("/proc/mtd").c_str());
    RunResult r = Service(sim, "stopgc");
    EXPECT_EQ(r.out, "Failed to open No such file or directory\n");
    EXPECT_TRUE(sim.JournalOf("killall").empty());
}

TEST(MtdServices, UnlockTouchesNothingOnNand) {
    Sim sim;
    sim.Write("/var/sim/flash.trace", "");
    RunResult r = Service(sim, "unlock", "0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sim.Read("/var/sim/flash.trace"), "");
}

TEST(MtdServices, UnlockClearsTheWholeNorChip) {
    Sim sim({"--board", "3"});
    std::string sidecar = sim.Read("/dev/.mtd0.simflash");
    ASSERT_TRUE(Contains(sidecar, "kind nor")) << sidecar;
    std::size_t at = sidecar.find("locked 0");
    ASSERT_NE(at, std::string::npos);
    // The chip has to start out locked, or the final "locked 0" check would pass without any
    // unlock. Both strings are 8 characters, so the rest of the sidecar keeps its place.
    sidecar.replace(at, 8, "locked 1");
    sim.Write("/dev/.mtd0.simflash", sidecar);
    sim.Write("/var/sim/flash.trace", "");
    RunResult r = Service(sim, "unlock", "3");
    EXPECT_EQ(r.out, "unlock flash success!\n") << r.err;
    EXPECT_TRUE(Contains(sim.Read("/var/sim/flash.trace"), "unlock /dev/mtd0 0x0 0x2000000"))
        << sim.Read("/var/sim/flash.trace");
    EXPECT_TRUE(Contains(sim.Read("/dev/.mtd0.simflash"), "locked 0"));
}

TEST(MtdServices, UnlockReportsAMissingChip) {
    Sim sim({"--board", "3"});
    std::remove(sim.Path("/dev/mtd0").c_str());
    RunResult r = Service(sim, "unlock", "3");
    EXPECT_EQ(r.out,
              "failed to open " + sim.Path("/dev/mtd0") + ", error No such file or directory!\n");
}

}  // namespace
