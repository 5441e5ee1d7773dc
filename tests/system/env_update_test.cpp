// The boot environment refresh inside a real update run: a check-only run
// with the boot loader selected refreshes both environment copies where the
// device needs it, and nothing else is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// Matches plain substrings, so a newline inside a needle pins the text to the start or end of a
// console line.
bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

using flashtest::Crc32;
using flashtest::Le32;

// Start comes first in each test, since every other member works through sim_ and pkgDir_. After
// it, the test builds a package, runs the updater and compares Dump with env_ and bak_.
class EnvUpdate : public testing::Test {
  protected:
    // Tests that loop over cases call this once per case. It replaces the simulator and programs
    // both partitions again, so a refresh in one case cannot show up in the next.
    void Start(const std::string& ubootRev, const std::string& inner = "QKTLM510P007D17") {
        sim_.reset(new Sim({"--pub", "B1216P04", "--inner", inner, "--uboot-rev", ubootRev}));
        pkgDir_ = sim_->Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
        env_ = RandomBytes(0x80000, 11);
        bak_ = RandomBytes(0x20000, 12);
        Program("/dev/mtd2", env_);
        Program("/dev/mtd7", bak_);
    }
    // The data must be as long as what Dump returns for the device, because the read-back is
    // compared whole. ASSERT_EQ leaves only this function on failure, not the calling test.
    void Program(const std::string& dev, const std::string& data) {
        std::string file = sim_->Path("/var/sim/program.bin");
        WriteFile(file, data);
        RunResult r = RunHost({BUILD_DIR "/sim/simflash-mk", "--program", sim_->Path(dev), file});
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ(data, Dump(dev));
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string Dump(const std::string& dev) {
        RunResult r = RunHost({BUILD_DIR "/sim/simflash-mk", "--dump", sim_->Path(dev)});
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    }
    // The package's pub and the recorder's boot loader revision together steer the refresh: on
    // V157, B1222P15 leads to the "Local need" message and B1221P20 to "Image need".
    RunResult CheckRun(const std::string& pub, const std::string& word) {
        PackageRecipe recipe;
        recipe.pub = pub;
        recipe.members = {{0, RandomBytes(40000, 1)}, {3, RandomBytes(70000, 2)}};
        MakePackage(pkgDir_, recipe);
        return sim_->Run({"-local", pkgDir_, "-c", word}, {.timeScale = 20});
    }
    // Builds the same package as CheckRun apart from the fixed crc, and leaves the run to the
    // caller, which varies the words.
    void MakeWrongCrcPackage(const std::string& pub) {
        PackageRecipe recipe;
        recipe.pub = pub;
        recipe.members = {{0, RandomBytes(40000, 1)}, {3, RandomBytes(70000, 2)}};
        recipe.crc = "12345";
        MakePackage(pkgDir_, recipe);
    }
    std::unique_ptr<Sim> sim_;
    // env_ and bak_ keep the bytes programmed before the run, the reference for what may change.
    std::string pkgDir_, env_, bak_;
};

TEST_F(EnvUpdate, OldBootLoaderGetsBothCrcWordsOverTheSmallEnvironment) {
    Start("V157");
    RunResult r = CheckRun("B1222P15", "uboot");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "Local need to update env\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\nsuccess to update envcrc bakenvcrc. ")) << r.out;
    std::string env = Dump("/dev/mtd2");
    std::string bak = Dump("/dev/mtd7");
    // The checksum starts at byte 4, past the word that stores it. The bound is 0x20000 for the
    // main copy too, although that partition holds 0x80000 bytes.
    EXPECT_EQ(Le32(Crc32(env_, 4, 0x20000)), env.substr(0, 4));
    EXPECT_EQ(Le32(Crc32(bak_, 4, 0x20000)), bak.substr(0, 4));
    // Comparing from byte 4 to the end also covers the main copy's bytes beyond the first 0x20000,
    // which must stay as they were.
    EXPECT_TRUE(env.compare(4, std::string::npos, env_, 4, std::string::npos) == 0);
    EXPECT_TRUE(bak.compare(4, std::string::npos, bak_, 4, std::string::npos) == 0);
}

TEST_F(EnvUpdate, NoRefreshLeavesTheEnvironmentAlone) {
    struct Case {
        const char* rev;
        const char* inner;
        const char* pub;
        const char* word;
        const char* expected;  // nullptr: the step is not reached
    };
    // The first row differs from the refreshing test only in the revision, V158 for V157, and the
    // last only in the word, "all" for "uboot".
    const Case cases[] = {
        {"V158", "QKTLM510P007D17", "B1222P15", "uboot", "\nno need to update envcrc bakenvcrc. "},
        {"V100", "NVR-OLD-INNER", "B1221P20", "uboot", "\nno need to update envcrc bakenvcrc. "},
        {"V157", "QKTLM510P007D17", "B1222P15", "all", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rev) + " " + c.inner + " " + c.pub + " " + c.word);
        Start(c.rev, c.inner);
        RunResult r = CheckRun(c.pub, c.word);
        EXPECT_EQ(0, r.status) << r.out;
        if (c.expected != nullptr) {
            EXPECT_TRUE(Contains(r.out, c.expected)) << r.out;
        } else {
            // The bare word rules out the success line and the "no need" line alike.
            EXPECT_FALSE(Contains(r.out, "envcrc")) << r.out;
        }
        // Catches both the "Local" and the "Image" message. The newline keeps it from matching "no
        // need to update envcrc", where "crc" follows "env".
        EXPECT_FALSE(Contains(r.out, "need to update env\n")) << r.out;
        EXPECT_TRUE(env_ == Dump("/dev/mtd2"));
        EXPECT_TRUE(bak_ == Dump("/dev/mtd7"));
    }
}

TEST_F(EnvUpdate, LargeEnvironmentOnTheSmallBackupPartitionIsRefusedUnerased) {
    // The board's backup partition holds 128 KiB; a 512 KiB environment
    // would run past it, so the run fails before either copy is erased.
    Start("V157");
    RunResult r = CheckRun("B1221P20", "uboot");
    // A process that exits with -1 is seen as 255, since only the low eight bits of the status are
    // kept.
    EXPECT_EQ(255, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "Image need to update env\n")) << r.out;
    EXPECT_TRUE(Contains(
        r.out,
        "/dev/mtd7 holds 0x20000 bytes, less than the environment size 0x80000; nothing erased"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\nfailed to update back env iRet -1.\n")) << r.out;
    EXPECT_TRUE(env_ == Dump("/dev/mtd2"));
    EXPECT_TRUE(bak_ == Dump("/dev/mtd7"));
}

// A package whose data does not match its CRC never gets to rewrite the
// environment: the CRC is checked first, whether the run writes or only
// checks. Forced, the CRC is not checked before the refresh (a check-only
// run still checks it afterwards).
TEST_F(EnvUpdate, WrongCrcIsRefusedBeforeTheEnvironmentIsRewritten) {
    struct Case {
        std::vector<std::string> words;
        int status;
        bool refreshed;
    };
    // All three runs end with 252, so the status cannot tell whether the environment was
    // rewritten; the refreshed flag carries that difference.
    const Case cases[] = {
        {{"-c", "uboot"}, 252, false},
        {{"uboot", "-wait"}, 252, false},
        {{"-c", "-f", "uboot"}, 252, true},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& w : c.words) {
            name += w + " ";
        }
        SCOPED_TRACE(name);
        Start("V157");
        MakeWrongCrcPackage("B1222P15");
        std::vector<std::string> args = {"-local", pkgDir_};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = sim_->Run(args, {.timeScale = 20});
        EXPECT_EQ(c.status, r.status) << r.out;
        // Expected in the refused runs as well: the need is reported before the CRC refusal, so
        // only the success line shows a rewrite.
        EXPECT_TRUE(Contains(r.out, "Local need to update env\n")) << r.out;
        // Comparing two booleans checks both directions: the line must appear when refreshed is
        // true and be absent when it is false.
        EXPECT_EQ(c.refreshed, Contains(r.out, "\nsuccess to update envcrc bakenvcrc. ")) << r.out;
        EXPECT_TRUE(Contains(r.out, "update check crc failed.\n")) << r.out;
        std::string env = Dump("/dev/mtd2");
        std::string bak = Dump("/dev/mtd7");
        if (c.refreshed) {
            EXPECT_EQ(Le32(Crc32(env_, 4, 0x20000)), env.substr(0, 4));
        } else {
            EXPECT_TRUE(env_ == env);
            EXPECT_TRUE(bak_ == bak);
        }
    }
}

// A package whose writes would be refused changes no partition, the
// environment's CRC words included.
TEST_F(EnvUpdate, RefusedWritePlanLeavesTheEnvironmentAlone) {
    Start("V157");
    PackageRecipe recipe;
    recipe.pub = "B1222P15";
    recipe.members = {{0, RandomBytes(40000, 1)}, {3, RandomBytes(70000, 2)}};
    // The -1 given for entry 0 is the value the refusal later reports as FileLength.
    recipe.extra = {"--entry", "0=u-boot.bin,-1,4096,0"};
    MakePackage(pkgDir_, recipe);
    // There is no -c here, so this run would really write; the refusal is what keeps the
    // partitions unchanged.
    RunResult r = sim_->Run({"-local", pkgDir_, "uboot", "-wait"}, {.timeScale = 20});
    EXPECT_EQ(255, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "Local need to update env\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "refused: negative FileLength -1")) << r.out;
    EXPECT_FALSE(Contains(r.out, "success to update envcrc")) << r.out;
    EXPECT_TRUE(env_ == Dump("/dev/mtd2"));
    EXPECT_TRUE(bak_ == Dump("/dev/mtd7"));
}

}  // namespace
