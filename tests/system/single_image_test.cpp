// Single-image mode of the real updater on a simulated recorder with
// simulated flash: what reaches the partition, and what must not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "servers/servers.h"
#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::Pattern;

class SingleImage : public ::testing::Test {
  protected:
    void SetUp() override { sim = std::make_unique<simtest::Sim>(); }

    simtest::RunResult Run(const std::vector<std::string>& args) {
        simtest::RunOptions options;
        options.timeScale = 20;  // the failure path sleeps before its reboot
        return sim->Run(args, options);
    }

    bool Logged(const std::string& message) const {
        for (const std::string& m : simtest::LogMessages(sim->Log())) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<simtest::Sim> sim;
};

TEST_F(SingleImage, KernelFetchedOverTftpLandsInItsPartition) {
    std::string served = simtest::TempDir("nvrtftp");
    std::string image = Pattern(300000, 7);
    simtest::WriteFile(served + "/uImage", image);
    // The server sends world-readable files only.
    chmod(served.c_str(), 0755);
    chmod((served + "/uImage").c_str(), 0644);
    testsrv::TftpServer server(served);
    sim->Write("/var/sim/tftp.port", std::to_string(server.Port()));

    simtest::RunResult r = Run({"-d", "-tftp", "127.0.0.1", "uImage", "-w"});
    simtest::RemoveTree(served);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(Dump(*sim, "/dev/mtd4", 0, image.size()) == image);
    auto tftp = sim->JournalOf("tftp");
    ASSERT_EQ(tftp.size(), 1u);
    EXPECT_EQ(tftp[0], (std::vector<std::string>{"/bin/tftp", "-g", "-r", "uImage", "-l",
                                                 "/tmp/uImage", "127.0.0.1", "-b", "8192"}));
    EXPECT_TRUE(sim->Read("/tmp/uImage") == image);
    EXPECT_TRUE(Logged("loading done!"));
}

TEST_F(SingleImage, LocalImagesAreReadWhereTheyLie) {
    struct Case {
        const char* word;
        const char* file;
        const char* device;
    };
    for (const Case& c : std::vector<Case>{{"uImage", "uImage", "/dev/mtd4"},
                                           {"program", "program.img", "/dev/mtd5"},
                                           {"u-boot", "u-boot.bin", "/dev/mtd1"}}) {
        SCOPED_TRACE(c.word);
        sim = std::make_unique<simtest::Sim>();
        std::string image = Pattern(150000, 3);
        simtest::RunHost({"/bin/mkdir", "-p", sim->Path("/mnt/img")});
        sim->Write(std::string("/mnt/img/") + c.file, image);
        simtest::RunResult r = Run({"-d", "-local", sim->Path("/mnt/img"), c.word, "-w"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Dump(*sim, c.device, 0, image.size()) == image);
        EXPECT_TRUE(sim->JournalOf("tftp").empty());
    }
}

TEST_F(SingleImage, UnreadableOrEmptyImageLeavesThePartitionAlone) {
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty image" : "missing image");
        sim = std::make_unique<simtest::Sim>();
        std::string old = Pattern(100000, 11);
        flashtest::Program(*sim, "/dev/mtd4", old);
        simtest::RunHost({"/bin/mkdir", "-p", sim->Path("/mnt/img")});
        if (empty) {
            sim->Write("/mnt/img/uImage", "");
        }
        flashtest::StartTrace(*sim);

        simtest::RunResult r = Run({"-d", "-local", sim->Path("/mnt/img"), "uImage", "-w"});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(Dump(*sim, "/dev/mtd4", 0, old.size()) == old);
        EXPECT_TRUE(flashtest::TraceOf(*sim, "erase").empty());
        EXPECT_TRUE(Logged("update uImage failed."));
        EXPECT_TRUE(Logged("load or update failed!"));
    }
}

}  // namespace
