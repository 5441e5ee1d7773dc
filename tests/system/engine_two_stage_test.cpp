// Two-stage updates on a simulated recorder: the package brings the real
// updater as its own, the first stage unpacks and launches it, the second
// stage writes the flash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

std::string ReadFlash(const Sim& sim, const std::string& dev, std::size_t length) {
    RunResult r = sim.Run({"if=" + sim.Path(dev), "bs=65536", "count=" + std::to_string(length),
                           "iflag=count_bytes", "status=none"},
                          {.program = "/bin/dd"});
    return r.out;
}

class TwoStage : public testing::Test {
  protected:
    void SetUp() override {
        pkgDir_ = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
        updater_ = ReadFile(UPDATE_BINARY);
        PackageRecipe recipe;
        recipe.members = {{4, program_}, {8, updater_}};  // application; the updater
        package_ = ReadFile(MakePackage(pkgDir_, recipe));
    }
    RunResult Update(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"-local", pkgDir_};
        args.insert(args.end(), words.begin(), words.end());
        return sim_.Run(args, {.timeScale = 20});
    }

    Sim sim_{{"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string pkgDir_;
    std::string program_ = RandomBytes(400000, 21);
    std::string updater_;
    std::string package_;
};

TEST_F(TwoStage, PackagesUpdaterWritesTheImagesFromTheHandedOverCopy) {
    RunResult r = Update({"program", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The first stage read the package off the disk once, into its copy, and
    // launched the package's updater on that copy (by descriptor), never to
    // reboot by itself. No second copy went to /tmp, and no link beside it.
    EXPECT_TRUE(sim_.Read("/tmp/busybox") == updater_);
    EXPECT_TRUE(sim_.Read("/mnt/usb/Program.bin") == package_);
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
    EXPECT_FALSE(sim_.Exists("/tmp/lnProgram.bin"));
    std::string log = sim_.Log();
    EXPECT_TRUE(Contains(log, "after encode, szUpdatePara: program  -w")) << log;
    EXPECT_FALSE(Contains(log, "update relocate ")) << log;
    EXPECT_TRUE(Contains(log, "package copy received at descriptor 219")) << log;
    EXPECT_TRUE(Contains(r.out, "Launch update cmd (chmod +x " + sim_.Path("/tmp/busybox") + "; " +
                                    sim_.Path("/tmp/busybox") + " update -local '" +
                                    sim_.Path("/tmp") + "'"))
        << r.out;

    // The second stage wrote the application from the copy it was given.
    auto writes = sim_.JournalOf("/usr/sbin/nandwrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0],
              (std::vector<std::string>{"/usr/sbin/nandwrite", "-p", "/dev/mtd5", "-g", "4096",
                                        "-l", "400000", "-m", "/proc/self/fd/219"}));
    std::string flash = ReadFlash(sim_, "/dev/mtd5", program_.size() + 2048);
    ASSERT_EQ(flash.size(), program_.size() + 2048);
    EXPECT_TRUE(flash.compare(0, program_.size(), program_) == 0);
    EXPECT_EQ(flash.substr(program_.size()), std::string(2048, '\xff'));
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "100");
    EXPECT_TRUE(sim_.JournalOf("reboot").empty());
}

TEST_F(TwoStage, SecondStageFailureFailsTheFirst) {
    sim_.QueueStatus("nandwrite", std::vector<int>(10, 1));
    RunResult r = Update({"program", "-w"});
    EXPECT_NE(r.status, 0);
    std::string log = sim_.Log();
    EXPECT_TRUE(Contains(log, "NAND flash write final failed.")) << log;  // the second stage
    EXPECT_TRUE(Contains(log, ") failed")) << log;                        // the launch
    EXPECT_TRUE(Contains(r.out, "update Program.bin failed! ulRet=")) << r.out;
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101");
}

}  // namespace
