// Member counts the reader refuses, through the real updater.
#include <gtest/gtest.h>

#include <string>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// Packages holding one real member but declaring a different count are given to the updater in
// check-only runs, which must fail with the matching message in both output and log.
TEST(PackageTable, ImpossibleCountsAreRefused) {
    Sim sim({"--pub", "B1216P04", "--inner", "IN", "--board-type", "HDX-N900-16:A1-Q"});
    std::string dir = sim.Path("/mnt/usb");
    RunHost({"/bin/mkdir", "-p", dir});
    // 0 is the lower edge and 4294967295 the largest 32-bit unsigned value. The messages differ
    // between cases, so text logged by an earlier case cannot satisfy a later one on the shared
    // recorder.
    const struct {
        std::string count;
        std::string message;
    } cases[] = {
        {"0", "Read image file failed. BinFile:"},
        {"4294967295", "Member count 4294967295 does not fit the package. BinFile:"},
        {"29826161", "Member count 29826161 does not fit the package. BinFile:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        PackageRecipe recipe;
        recipe.inner = "IN";
        recipe.members = {{5, RandomBytes(5000, 1)}};
        recipe.signKey = "";
        recipe.extra = {"--count", c.count};
        MakePackage(dir, recipe);
        // A check-only run: nothing is written whatever happens.
        RunResult r = sim.Run({"-local", dir, "-c", "all"}, {.timeScale = 20});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(sim.Log().find(c.message), std::string::npos);
        // A nonzero status could also come from a later failure, so this checks that the run never
        // reported the package as valid.
        EXPECT_EQ(r.out.find("check update valid"), std::string::npos) << r.out;
    }
}

}  // namespace
