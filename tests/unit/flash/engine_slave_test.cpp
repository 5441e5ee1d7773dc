// The slave board step, through whole jobs of the apply engine on boards
// with and without slave partitions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_recorder.h"
#include "flash/engine.h"
#include "plan_and_apply.h"

namespace {
using namespace enginetest;

// Board 7's member indexes of the slave images.
constexpr std::uint32_t kIdxSlaveUboot = 11, kIdxSlaveKernel = 12, kIdxSlaveProgram = 13;

// A test sets statuses_ if commands are to fail, calls Run for one whole job, then reads the
// journal, progress and log which that run left in Recorder. One package with main and slave
// members serves every run, so the board and the type decide what is written.
class SlaveTest : public RecorderTest {
  protected:
    // With `missing` (a partition role): the board's map without that
    // partition.
    int Run(std::uint32_t board, std::uint32_t type, int missing = -1) {
        Recorder::Reset(board);
        // A fatal gtest failure inside Reset returns from Reset alone, so Run has to stop by
        // itself; -100 is a result no case expects.
        if (testing::Test::HasFatalFailure()) {
            return -100;
        }
        // The profile holds a pointer to its map, so both are copied: zeroing Size through the
        // original pointer would change the map for later runs too. The copies are fixture members
        // because CurrentBoard still points at them after Run returns.
        if (missing >= 0) {
            board_ = *CurrentBoard;
            map_ = *board_.Partitions;
            map_.Entries[missing].Size = 0;
            board_.Partitions = &map_;
            CurrentBoard = &board_;
        }
        Recorder::Queue("busybox", statuses_);
        pkg_.Save(Recorder::Path("/tmp/Program.bin"));
        UpdateJob job{};
        job.Request = &request_;
        job.Type = type;
        std::snprintf(job.TypeName, sizeof job.TypeName, "%s", "Program.bin");
        std::snprintf(job.PackagePath, sizeof job.PackagePath, "%s",
                      Recorder::Path("/tmp/Program.bin").c_str());
        job.Table = pkg_.Table();
        // Taken from the same package that was saved, so the CRC check in PlanAndApply passes and
        // the result is that of the plan or the engine.
        job.ExpectedCrc = pkg_.Crc();
        PackageLinkRecord record{};
        return PlanAndApply(&job, &record);
    }

    // Devices erased, in order, each with the progress seen at the erase.
    static std::vector<std::string> Erased() {
        std::vector<std::string> out;
        std::vector<std::string> j = Recorder::Journal();
        const std::string erase = "/tmp/busybox flash_eraseall ";
        // The entry right after an erase carries the progress from its tenth character on, so an
        // erase of /dev/mtd10 followed by progress 85 becomes "/dev/mtd10@85". An erase that ends
        // the journal has no such entry and is left out.
        for (std::size_t i = 0; i < j.size(); ++i) {
            if (j[i].rfind(erase, 0) == 0 && i + 1 < j.size()) {
                out.push_back(j[i].substr(erase.size()) + "@" + j[i + 1].substr(9));
            }
        }
        return out;
    }

    std::string Written(std::uint32_t index, const std::string& dev) {
        // Offset and length come from the member itself, so a write to the right device with
        // another member's data does not match.
        const PackageMember& m = pkg_.At(index);
        return "/usr/sbin/nandwrite -p " + dev + " -g " + Decimal(m.FileOffset) + " -l " +
               Decimal(m.FileLength) + " -m /tmp/Program.bin";
    }

    UpdateRequest request_{};
    BoardProfile board_{};
    PartitionMap map_{};
    std::string statuses_;
    Package pkg_{14,
                 {{kIdxUboot, "u-boot.bin", "UBOOT"},
                  {kIdxKernel, "uImage.bin", "KERNEL"},
                  {kIdxProgram, "program.img", "PROGRAM"},
                  {kIdxSlaveUboot, "u-boot_slave.bin", "SLAVE-UBOOT"},
                  {kIdxSlaveKernel, "uImage_slave", "SLAVE-KERNEL-IMAGE"},
                  {kIdxSlaveProgram, "program_slave.img", "SLAVE-PROGRAM-IMAGE"}}};
};

TEST_F(SlaveTest, SlaveImagesFollowTheirOwnOrTheMainBit) {
    struct Case {
        const char* what;
        std::uint32_t board;
        std::uint32_t type;
        std::vector<std::string> erased;
    };
    // Nothing after the @ means that no progress was set yet, as at the main kernel's erase. 0x402
    // is 0x002 plus 0x400, two bits for two images, while 0x001 alone already brings in the slave
    // kernel on board 7.
    const std::vector<Case> cases = {
        {"kernel writes the slave kernel too", 7, 0x001, {"/dev/mtd4@", "/dev/mtd10@85"}},
        {"slave kernel alone", 7, 0x200, {"/dev/mtd10@85"}},
        {"boot loader writes the slave boot loader too",
         7,
         0x004,
         {"/dev/mtd1@80", "/dev/mtd9@95"}},
        {"program and slave program", 7, 0x402, {"/dev/mtd5@60", "/dev/mtd11@90"}},
        {"no slave partitions on board 0",
         0,
         0x007,
         {"/dev/mtd4@", "/dev/mtd5@60", "/dev/mtd1@80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.board, c.type), 0);
        EXPECT_EQ(Erased(), c.erased);
        EXPECT_EQ(Recorder::Progress(), "95");
    }
    // The slave images come from their own members.
    Run(7, 0x700);
    EXPECT_EQ(Recorder::CountCalls(Written(kIdxSlaveKernel, "/dev/mtd10")), 1);
    EXPECT_EQ(Recorder::CountCalls(Written(kIdxSlaveProgram, "/dev/mtd11")), 1);
    EXPECT_EQ(Recorder::CountCalls(Written(kIdxSlaveUboot, "/dev/mtd9")), 1);
    EXPECT_EQ(Recorder::CountCalls("/bin/killall"), 0);  // no main-board image in the job
}

TEST_F(SlaveTest, EachSlaveImageNeedsItsOwnPartition) {
    struct Case {
        const char* what;
        int missing;
        std::vector<std::string> erased;
    };
    // Type 0x700 runs as slave kernel, slave program, slave boot loader, at 85, 90 and 95. Taking
    // one partition away drops that image and leaves the other two, their order and the result 0
    // as they were.
    const std::vector<Case> cases = {
        {"no kernel_slave", PART_KERNEL_SLAVE, {"/dev/mtd11@90", "/dev/mtd9@95"}},
        {"no program_slave", PART_PROGRAM_SLAVE, {"/dev/mtd10@85", "/dev/mtd9@95"}},
        {"no uboot_slave", PART_UBOOT_SLAVE, {"/dev/mtd10@85", "/dev/mtd11@90"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(7, 0x700, c.missing), 0);
        EXPECT_EQ(Erased(), c.erased);
        EXPECT_EQ(Recorder::Progress(), "95");
    }
}

TEST_F(SlaveTest, FailingSlaveWriteEndsTheJob) {
    struct Case {
        std::uint32_t type;
        const char* statuses;
        int result;
        const char* message;
        const char* progress;
        std::vector<std::string> erased;
    };
    // The number in the queued status comes back as the job's result. The slave boot loader is
    // written at 95, so its failure leaves the same progress as a finished job and just the result
    // and the message tell them apart.
    const std::vector<Case> cases = {
        // slave program fails: no slave boot loader, no 95
        // Every erase is an attempt of the write: all ten fail.
        {0x500, "*5\n", 5, "update slave program failed.", "90",
         std::vector<std::string>(10, "/dev/mtd11@90")},
        {0x200, "*6\n", 6, "update slave uImage failed.", "85",
         std::vector<std::string>(10, "/dev/mtd10@85")},
        {0x100, "*7\n", 7, "update uboot failed.", "95",
         std::vector<std::string>(10, "/dev/mtd9@95")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Must be set before Run, which queues it; the value stays for later runs of the same
        // test.
        statuses_ = c.statuses;
        EXPECT_EQ(Run(7, c.type), c.result);
        EXPECT_TRUE(Recorder::Logged(c.message));
        EXPECT_EQ(Recorder::Progress(), c.progress);
        EXPECT_EQ(Erased(), c.erased);
    }
}

}  // namespace
