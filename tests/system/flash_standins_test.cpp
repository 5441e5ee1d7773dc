// The board's flash tools as the simulated recorder provides them: they
// write through the MTD character device as a NAND writer must.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::Erased;
using flashtest::RandomBytes;
using Words = std::vector<std::string>;

// Runs the recorder's flash tools and checks their exit status, their messages and the bytes they
// leave behind. The fixture makes a small NAND with a bad block; a test then writes an image file,
// optionally adds old data, faults or a queued status, runs a tool and dumps the flash. Two
// records support the checks: the trace lists operations on the flash since StartTrace, and the
// journal lists the tools' command lines. The block size is 64 pages of 2048 bytes, and expected
// offsets are derived from it.
constexpr unsigned kBlock = 0x20000;

class FlashStandins : public ::testing::Test {
  protected:
    simtest::Sim sim;

    // Besides the framework's call before a test, the tests that loop over cases call this
    // themselves to get an erased device again. The device has four blocks with block 1 bad, so at
    // most 3 * kBlock = 393216 bytes fit.
    void SetUp() override {
        flashtest::Make(sim, "/dev/mtd20",
                        {"--kind", "nand", "--size", std::to_string(4 * kBlock), "--erase-size",
                         std::to_string(kBlock), "--bad", "1"});
    }
    // Only the tool's own path is mapped into the recorder here. Callers map path arguments with
    // sim.Path themselves, and the journal shows them without that root.
    simtest::RunResult Tool(const std::string& tool, const Words& args) {
        simtest::RunOptions options;
        options.program = sim.Path(tool);
        return sim.Run(args, options);
    }
};

TEST_F(FlashStandins, NandwriteCopiesTheRegionBlockByBlockAroundBadBlocks) {
    // 77 bytes to skip plus the 300000 to write. The odd skip makes an ignored or rounded -g
    // visible in the comparison.
    const std::string file = RandomBytes(300077, 4);
    sim.Write("/tmp/image", file);
    // Old data in the bad block: writing there would meet unerased pages.
    const std::string badData = RandomBytes(kBlock, 8);
    flashtest::Program(sim, "/dev/mtd20", badData, kBlock);
    // Started after the old data is programmed, so the trace holds what nandwrite did and not the
    // preparation.
    flashtest::StartTrace(sim);

    simtest::RunResult r = Tool(
        "/usr/sbin/nandwrite",
        {"-p", sim.Path("/dev/mtd20"), "-g", "77", "-l", "300000", "-m", sim.Path("/tmp/image")});

    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = file.substr(77);
    const std::string now = Dump(sim, "/dev/mtd20");
    EXPECT_EQ(now.substr(0, kBlock), data.substr(0, kBlock));
    // The bad block must keep its old bytes: the writer neither erases nor programs it, and the
    // image's second block goes to block 2.
    EXPECT_EQ(now.substr(kBlock, kBlock), badData);
    EXPECT_EQ(now.substr(2 * kBlock, kBlock), data.substr(kBlock, kBlock));
    // Two full blocks leave 300000 - 262144 = 37856 bytes for block 3. They take 19 pages, or
    // 0x9800 bytes, and the padding must read as 0xff, just like the untouched rest of the block.
    EXPECT_EQ(now.substr(3 * kBlock), data.substr(2 * kBlock) + Erased(3 * kBlock - 300000));
    const auto writes = flashtest::TraceOf(sim, "write");
    // 300000 bytes are 147 pages of 2048, the last one padded: one write per
    // good block, whole pages only.
    EXPECT_EQ(writes, (Words{"write /dev/mtd20 0x0 0x20000", "write /dev/mtd20 0x40000 0x20000",
                             "write /dev/mtd20 0x60000 0x9800"}));
    EXPECT_EQ(sim.JournalOf("/usr/sbin/nandwrite"),
              (std::vector<Words>{{"/usr/sbin/nandwrite", "-p", "/dev/mtd20", "-g", "77", "-l",
                                   "300000", "-m", "/tmp/image"}}));
}

TEST_F(FlashStandins, NandwriteFailures) {
    // One byte more than the good blocks hold. The second case asks for 3 * kBlock bytes after
    // skipping 100, and the file ends 99 bytes too early for that.
    sim.Write("/tmp/image", RandomBytes(3 * kBlock + 1));
    struct Case {
        const char* name;
        Words args;
        int status;
        std::string err;
    };
    // The tool's messages repeat the path it was given, so the expected texts need the mapped host
    // path and not "/dev/mtd20".
    const std::string dev = sim.Path("/dev/mtd20");
    const std::string image = sim.Path("/tmp/image");
    // Three good blocks hold 3 * kBlock bytes; one byte more does not fit.
    const Case cases[] = {
        {"too big",
         {"-p", dev, "-g", "0", "-l", std::to_string(3 * kBlock + 1), "-m", image},
         1,
         "nandwrite: not enough space in " + dev + " for 393217 bytes\n"},
        {"short file",
         {"-o", dev, "-g", "100", "-l", std::to_string(3 * kBlock), "-m", image},
         1,
         "nandwrite: short read of " + image + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // erased again: each failure leaves what it wrote before
        simtest::RunResult r = Tool("/usr/sbin/nandwrite", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(FlashStandins, NandwriteStopsAtTheFirstPageItCannotWrite) {
    // Block 1 is bad: the image's second block goes to block 2.
    struct Case {
        const char* name;
        std::string faults;
        // As 0 stands for no old data, a case can't place any at offset 0 itself.
        unsigned long oldAt;  // "old" programmed there first (0: nothing)
        std::string err;
        // Counted in image bytes, without the bad block. Old data at 0x41800 of the device stops
        // the image at 0x21800.
        unsigned long writtenTo;  // the image's bytes in place on [0, writtenTo)
    };
    // Counted rules of 2 hit the second good block, at 0x40000. There a short write keeps the
    // 65536 bytes that got through, while a failed write or a failed check of the pages leaves the
    // block untouched. The flipped bit at 0x40805 is reported by its page, 0x40800.
    const Case cases[] = {
        {"unerased page in the first block", "", 0x1000,
         "nandwrite: page at 0x1000 is not erased\n", 0x1000},
        {"unerased page behind the bad block", "", 2 * kBlock + 0x1800,
         "nandwrite: page at 0x41800 is not erased\n", kBlock + 0x1800},
        {"flipped bit on an erased page", "flip /dev/mtd20 0x40805\n", 0,
         "nandwrite: page at 0x40800 is not erased\n", kBlock + 0x800},
        {"short write", "write-short /dev/mtd20 2\n", 0,
         "nandwrite: write error at 0x40000: 65536 of 131072 bytes written\n", kBlock + 0x10000},
        {"write fails", "write /dev/mtd20 2\n", 0,
         "nandwrite: write error at 0x40000: Input/output error\n", kBlock},
        {"read of the pages fails", "read /dev/mtd20 2\n", 0,
         "nandwrite: write error at 0x40000: Input/output error\n", kBlock},
    };
    // Fills the three good blocks exactly, so the space check can't be what stops the tool.
    const std::string file = RandomBytes(3 * kBlock, 9);
    sim.Write("/tmp/image", file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.oldAt != 0) {
            flashtest::Program(sim, "/dev/mtd20", "old", c.oldAt);
        }
        flashtest::Fault(sim, c.faults);
        // A length of 0 does not mean an empty write here: the cases expect the tool to go on into
        // the image's second block.
        simtest::RunResult r = Tool(
            "/usr/sbin/nandwrite",
            {"-p", sim.Path("/dev/mtd20"), "-g", "0", "-l", "0", "-m", sim.Path("/tmp/image")});
        // Drops the rules, used up or not, so that none carries over into the checks or the
        // preparation of the next case.
        flashtest::Fault(sim, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The image up to the failure (block 1 skipped), nothing after it.
        std::string now = Dump(sim, "/dev/mtd20");
        // With the bad block cut out, positions in the dump equal positions in the image, and one
        // comparison covers both sides of the gap.
        now.erase(kBlock, kBlock);
        EXPECT_EQ(now.substr(0, c.writtenTo), file.substr(0, c.writtenTo));
        std::string after = Erased(now.size() - c.writtenTo);
        if (c.oldAt != 0) {
            // Turns the device offset into a position in the part after the failure: 0x41800 -
            // 0x20000 - 0x21800 = 0. The value is unsigned, so old data must not lie before
            // writtenTo, or the subtraction wraps round.
            const unsigned long at = c.oldAt - (c.oldAt >= 2 * kBlock ? kBlock : 0) - c.writtenTo;
            after.replace(at, 3, "old");
        }
        EXPECT_EQ(now.substr(c.writtenTo), after);
    }
}

TEST_F(FlashStandins, QueuedFailureWritesNothing) {
    sim.Write("/tmp/image", RandomBytes(5000));
    // One queued status covers one run: the first exits with 4 before any write, and the second
    // finds the queue empty and does its work. Both runs are in the journal.
    sim.QueueStatus("nandwrite", {4});
    flashtest::StartTrace(sim);
    Words args = {"-p", sim.Path("/dev/mtd20"), "-g", "0", "-l", "5000",
                  "-m", sim.Path("/tmp/image")};
    EXPECT_EQ(Tool("/usr/sbin/nandwrite", args).status, 4);
    EXPECT_TRUE(flashtest::TraceOf(sim, "write").empty());
    EXPECT_EQ(Tool("/usr/sbin/nandwrite", args).status, 0);
    EXPECT_EQ(sim.JournalOf("/usr/sbin/nandwrite").size(), 2u);
}

TEST_F(FlashStandins, BootLoaderWriterTargetsTheBootPartition) {
    const std::string file = RandomBytes(10000, 6);
    sim.Write("/tmp/Program.bin", file);
    simtest::RunResult r = Tool("/usr/sbin/nandwrite_mboot",
                                {"-g", "1000", "-l", "5000", "-m", sim.Path("/tmp/Program.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool gets no device argument, so the target is its own choice. 5000 bytes fill three
    // pages of 2048, or 6144 bytes, with 1144 bytes of 0xff at the end.
    EXPECT_EQ(Dump(sim, "/dev/mtd1", 0, 6144), file.substr(1000, 5000) + Erased(1144));
}

TEST_F(FlashStandins, VolumeWriterReplacesTheVolume) {
    const std::string file = RandomBytes(10000, 2);
    sim.Write("/tmp/Program.bin", file);
    // Longer than the 7000 bytes written later, so old content left behind the new data would
    // show.
    sim.Write("/dev/ubi0_0", std::string(20000, 'o'));
    simtest::RunResult r = Tool(
        "/usr/sbin/ubiupdatevol",
        {sim.Path("/dev/ubi0_0"), "--skip", "300", "-s", "7000", sim.Path("/tmp/Program.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.Read("/dev/ubi0_0"), file.substr(300, 7000));
    EXPECT_EQ(sim.JournalOf("ubiupdatevol"),
              (std::vector<Words>{{"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "300", "-s",
                                   "7000", "/tmp/Program.bin"}}));
}

TEST_F(FlashStandins, ToolBoxRunsTheUpdatersApplets) {
    flashtest::Program(sim, "/dev/mtd20", RandomBytes(kBlock));
    simtest::RunResult r = Tool("/bin/busybox", {"flash_eraseall", sim.Path("/dev/mtd20")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Block 1 starts at 0x20000. The bad block is reported and skipped without making the erase
    // fail.
    EXPECT_NE(r.out.find("Skipping bad block at 0x00020000"), std::string::npos);
    EXPECT_EQ(Dump(sim, "/dev/mtd20", 0, kBlock), Erased(kBlock));
    EXPECT_EQ(sim.JournalOf("/bin/busybox"),
              (std::vector<Words>{{"/bin/busybox", "flash_eraseall", "/dev/mtd20"}}));

    EXPECT_EQ(Tool("/bin/busybox", {"sh", "-c", "true"}).status, 127);
}

}  // namespace
