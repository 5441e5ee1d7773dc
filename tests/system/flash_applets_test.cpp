// The built-in flash applets on simulated flash, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::Erased;
using flashtest::Make;
using flashtest::Program;
using flashtest::RandomBytes;
using flashtest::TraceOf;

// Simulated devices are created with these erase sizes and the expected offsets are computed from
// them: 128 KiB for the NAND cases, 64 KiB for the NOR ones. The flashcp tests also spell NOR
// offsets as literals, such as 0x10000 for block 1 and 0xF0000 for the last of 16, so a change of
// kNorBlock has to reach those as well.
constexpr unsigned kNandBlock = 0x20000;
constexpr unsigned kNorBlock = 0x10000;

// One progress line for an erase that has reached offset. It starts with a carriage return and has
// no newline, so successive lines overwrite each other on a terminal and follow each other
// directly in the captured output. total must not be 0.
std::string EraseLine(unsigned eraseSize, unsigned offset, unsigned total) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "\rErasing %u Kibyte @ %x - %2u%% complete.", eraseSize / 1024,
                  offset,
                  static_cast<unsigned>(static_cast<unsigned long long>(offset) * 100 / total));
    return buf;
}

// What flash_eraseall prints for a device of `blocks` blocks.
std::string EraseAllOutput(unsigned eraseSize, unsigned blocks, const std::vector<unsigned>& bad) {
    std::string out;
    // Counted in 32 bits, so the device described must be smaller than 4 GiB.
    const unsigned total = eraseSize * blocks;
    for (unsigned b = 0; b < blocks; ++b) {
        bool isBad = false;
        for (unsigned x : bad)
            isBad = isBad || x == b;
        // A bad block gets the skip message in place of its progress line, not in addition to it.
        // Block 3 with 128 KiB blocks is reported at 0x00060000. The line break after "update: "
        // is part of the expected text, and all of it belongs to standard output.
        if (isBad) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "update: \nSkipping bad block at 0x%08x\n",
                          b * eraseSize);
            out += buf;
        } else {
            out += EraseLine(eraseSize, b * eraseSize, total);
        }
    }
    // The closing line has offset equal to total and so shows 100%. It comes once after the loop,
    // whether or not the last block was bad.
    return out + EraseLine(eraseSize, total, total) + "\n";
}

// One flashcp progress step, x of y, with the percentage rounded down: 8 of 19 gives 42%. When y
// is 0 the division is left out, so 0 of 0 gives 0%.
std::string Progress(const char* label, unsigned x, unsigned y) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "\r%s: %u/%u (%u%%) ", label, x, y, y ? x * 100 / y : x * 100);
    return buf;
}

// Googletest builds a new fixture object for each test, so each one starts with its own Sim and no
// devices left from another. The flashtest helpers and the trace lines use names as the simulated
// system sees them, such as /dev/mtd20. Command lines given to the updater, and the error messages
// that repeat them, need the translated path from Dev.
class FlashApplets : public ::testing::Test {
  protected:
    simtest::Sim sim;

    // The first word of args names the applet, and the rest are its own arguments.
    simtest::RunResult Run(const std::vector<std::string>& args) { return sim.Run(args); }
    std::string Dev(const char* name) { return sim.Path(name); }
};

// ---- flash_eraseall ----

TEST_F(FlashApplets, EraseAllSkipsTheBadNandBlockAndErasesTheOthers) {
    Make(sim, "/dev/mtd20",
         {"--kind", "nand", "--size", std::to_string(8 * kNandBlock), "--erase-size",
          std::to_string(kNandBlock), "--bad", "3"});
    // Random contents let a block that was skipped be told from one that was erased.
    const std::string old = RandomBytes(8 * kNandBlock);
    Program(sim, "/dev/mtd20", old);
    // Tracing starts after the device has been filled, since the counts below are about the
    // applet's own operations.
    flashtest::StartTrace(sim);

    simtest::RunResult r = Run({"flash_eraseall", Dev("/dev/mtd20")});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, EraseAllOutput(kNandBlock, 8, {3}));
    EXPECT_EQ(r.err, "");
    // All 8 blocks are asked about, but only the 7 good ones are erased.
    EXPECT_EQ(TraceOf(sim, "erase").size(), 7u);
    EXPECT_EQ(TraceOf(sim, "badblock").size(), 8u);
    const std::string now = Dump(sim, "/dev/mtd20");
    for (unsigned b = 0; b < 8; ++b) {
        std::string block = now.substr(b * kNandBlock, kNandBlock);
        if (b == 3) {
            EXPECT_EQ(block, old.substr(b * kNandBlock, kNandBlock)) << "bad block was erased";
        } else {
            EXPECT_EQ(block, Erased(kNandBlock)) << "block " << b;
        }
    }
}

TEST_F(FlashApplets, EraseAllOnNorWithoutBadBlockQueryAsksOnceAndErasesAll) {
    Make(sim, "/dev/mtd20",
         {"--kind", "nor", "--size", std::to_string(16 * kNorBlock), "--erase-size",
          std::to_string(kNorBlock), "--no-badblock-query"});
    Program(sim, "/dev/mtd20", RandomBytes(16 * kNorBlock));
    flashtest::StartTrace(sim);

    simtest::RunResult r = Run({"flash_eraseall", Dev("/dev/mtd20")});

    ASSERT_EQ(r.status, 0) << r.err;
    // 1 MiB of 64 KiB blocks: the last line shows 0x100000 and 100 %.
    EXPECT_EQ(r.out, EraseAllOutput(kNorBlock, 16, {}));
    EXPECT_NE(r.out.find("@ 100000 - 100% complete.\n"), std::string::npos);
    // The failed query at offset 0 settles the matter for the whole device: the applet does not
    // ask again for the other 15 blocks and goes on to erase all 16.
    EXPECT_EQ(TraceOf(sim, "badblock"), std::vector<std::string>{"badblock /dev/mtd20 0x0"});
    EXPECT_EQ(TraceOf(sim, "erase").size(), 16u);
    EXPECT_EQ(Dump(sim, "/dev/mtd20"), Erased(16 * kNorBlock));
}

// The same missing query that NOR tolerates is fatal on NAND, where erasing blindly could hit a
// bad block. The applet must stop before its first progress line and its first erase, so the
// output is empty and the old data is intact.
TEST_F(FlashApplets, EraseAllOnNandWithoutBadBlockQueryFailsBeforeErasing) {
    Make(sim, "/dev/mtd20",
         {"--kind", "nand", "--size", std::to_string(4 * kNandBlock), "--erase-size",
          std::to_string(kNandBlock), "--no-badblock-query"});
    const std::string old = RandomBytes(4 * kNandBlock);
    Program(sim, "/dev/mtd20", old);
    flashtest::StartTrace(sim);

    simtest::RunResult r = Run({"flash_eraseall", Dev("/dev/mtd20")});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(TraceOf(sim, "erase").empty());
    EXPECT_EQ(Dump(sim, "/dev/mtd20"), old);
}

TEST_F(FlashApplets, EraseAllRefusals) {
    Make(sim, "/dev/mtd20",
         {"--kind", "nand", "--size", std::to_string(4 * kNandBlock), "--erase-size",
          std::to_string(kNandBlock)});
    sim.Write("/tmp/plain", "not a device");
    // faults holds the fault lines to set before the run, empty for none. err is the whole of
    // standard error, compared exactly.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string faults;
        std::string err;
    };
    const std::string plain = Dev("/tmp/plain");
    const std::string missing = Dev("/dev/mtd99");
    // The first three cases fail at successive stages. A missing path cannot be opened, a regular
    // file is turned away as no character device, and /dev/null passes that check but does not
    // know the MTD request. In the last case the device is valid and the fault makes its second
    // erase fail, as the number in a fault line counts operations from 1.
    const Case cases[] = {
        {"regular file",
         {"flash_eraseall", plain},
         "",
         "update: " + plain + ": not a char device\n"},
        {"not MTD",
         {"flash_eraseall", "/dev/null"},
         "",
         "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"},
        {"missing",
         {"flash_eraseall", missing},
         "",
         "update: can't open '" + missing + "' (error No such file or directory)\n"},
        {"erase fails",
         {"flash_eraseall", Dev("/dev/mtd20")},
         "erase /dev/mtd20 2\n",
         "update: ioctl 0x40084d02 failed (error Input/output error)\n"},
    };
    // The "not MTD" case expects the system's text for ENOTTY. A non-empty result here means that
    // case cannot be judged on this host, and it doubles as the reason shown in the skip message.
    const std::string ioctlGap = simtest::UnknownIoctlIsNotEnotty();
    for (const Case& c : cases) {
        if (c.args[1] == "/dev/null" && !ioctlGap.empty()) {
            continue;  // reported as skipped below
        }
        // Set for each case that runs, also when empty, so that no case inherits the fault of the
        // one before it.
        flashtest::Fault(sim, c.faults);
        simtest::RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // A failed erase leaves the blocks before it erased and stops there.
    flashtest::Fault(sim, "");
    // Block 0 was erased by the failing case above, and nothing has been programmed so far, so
    // these bytes land unchanged on erased flash.
    Program(sim, "/dev/mtd20", RandomBytes(4 * kNandBlock));
    flashtest::Fault(sim, "erase /dev/mtd20 2\n");
    EXPECT_EQ(Run({"flash_eraseall", Dev("/dev/mtd20")}).status, 1);
    const std::string now = Dump(sim, "/dev/mtd20");
    EXPECT_EQ(now.substr(0, kNandBlock), Erased(kNandBlock));
    // RandomBytes gives the same bytes again for the same length, which is why the old image can
    // be rebuilt here. Block 2 lies after the failed erase of block 1 and must still hold it.
    EXPECT_EQ(now.substr(2 * kNandBlock, kNandBlock),
              RandomBytes(4 * kNandBlock).substr(2 * kNandBlock, kNandBlock));
    // GTEST_SKIP returns from the test, so it has to come last. Earlier it would cut off the
    // remaining cases and the check of the partial erase.
    if (!ioctlGap.empty()) {
        GTEST_SKIP() << "the \"not MTD\" case: " << ioctlGap;
    }
}

TEST_F(FlashApplets, EraseAllWithoutDeviceFails) {
    simtest::RunResult r = Run({"flash_eraseall"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err, "");
}

// ---- flashcp ----

class Flashcp : public FlashApplets {
  protected:
    // A NOR device of 16 blocks, 1 MiB or 0x100000 bytes in all. SourcesThatAreNotRegularFiles
    // also calls this directly to get a fresh device for each of its cases.
    void SetUp() override {
        Make(sim, "/dev/mtd20",
             {"--kind", "nor", "--size", std::to_string(16 * kNorBlock), "--erase-size",
              std::to_string(kNorBlock)});
    }
    // Returns the path to put on the command line. The file name is fixed, so a second call in the
    // same test replaces the first image.
    std::string Source(const std::string& data) {
        sim.Write("/tmp/image.bin", data);
        return sim.Path("/tmp/image.bin");
    }
};

TEST_F(Flashcp, CopiesInChunksOf8192AndVerifies) {
    const std::string data = RandomBytes(20000);
    const std::string src = Source(data);
    flashtest::StartTrace(sim);

    simtest::RunResult r = Run({"flashcp", src, Dev("/dev/mtd20")});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 20000 bytes are 19 whole KiB, and each step prints the KiB done before its chunk: 0, 8 and
    // 16. The last line of the writing and verifying phases therefore stays at 84%. Erasing counts
    // from 1 instead and does reach 1 of 1. Each phase ends with one newline.
    EXPECT_EQ(r.out, Progress("Erasing block", 1, 1) + "\n" + Progress("Writing kb", 0, 19) +
                         Progress("Writing kb", 8, 19) + Progress("Writing kb", 16, 19) + "\n" +
                         Progress("Verifying kb", 0, 19) + Progress("Verifying kb", 8, 19) +
                         Progress("Verifying kb", 16, 19) + "\n");
    EXPECT_EQ(TraceOf(sim, "erase"), std::vector<std::string>{"erase /dev/mtd20 0x0 0x10000"});
    // 20000 is two chunks of 0x2000 (8192) and a rest of 3616, which is 0xe20. The last write is
    // not padded to a full chunk.
    EXPECT_EQ(TraceOf(sim, "write"), (std::vector<std::string>{"write /dev/mtd20 0x0 0x2000",
                                                               "write /dev/mtd20 0x2000 0x2000",
                                                               "write /dev/mtd20 0x4000 0xe20"}));
    // The device is read only for the verification, in the same three chunks as it was written.
    EXPECT_EQ(TraceOf(sim, "read"), (std::vector<std::string>{"read /dev/mtd20 0x0 0x2000",
                                                              "read /dev/mtd20 0x2000 0x2000",
                                                              "read /dev/mtd20 0x4000 0xe20"}));
    EXPECT_EQ(Dump(sim, "/dev/mtd20", 0, kNorBlock), data + Erased(kNorBlock - 20000));
}

TEST_F(Flashcp, OptionsTakeAnyBaseAndPlaceTheRegion) {
    const std::string data = RandomBytes(0x3000);
    const std::string src = Source(data);
    // -g in hexadecimal, -l in decimal, -o in octal (0200000 = 0x10000).
    simtest::RunResult r =
        Run({"flashcp", "-g", "0x1000", "-l", "4096", "-o", "0200000", src, Dev("/dev/mtd20")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Block 0 must stay untouched and block 1 must hold only the 4096 bytes taken from file offset
    // 0x1000. A wrong base for any of the three options would shift or resize this region.
    EXPECT_EQ(Dump(sim, "/dev/mtd20", 0, 2 * kNorBlock),
              Erased(kNorBlock) + data.substr(0x1000, 4096) + Erased(kNorBlock - 4096));

    // Operands before options are found as well; text after a number is ignored.
    r = Run({"flashcp", src, Dev("/dev/mtd20"), "-l", "16xyz", "-o", "0x20000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 32 bytes are read although 16 were asked for, to show that the copy stopped where the number
    // in "16xyz" ends.
    EXPECT_EQ(Dump(sim, "/dev/mtd20", 2 * kNorBlock, 32), data.substr(0, 16) + Erased(16));
}

TEST_F(Flashcp, EraseCountCoversTheLength) {
    // Over an earlier image: each block of the region must be erased in turn
    // for the new bytes to land, and the blocks around it keep theirs.
    const std::string old = RandomBytes(16 * kNorBlock, 9);
    Program(sim, "/dev/mtd20", old);
    // One byte more than a block, so the erase count has to round up: 65537 bytes need 2 blocks,
    // not 1.
    const std::string data = RandomBytes(65537);
    const std::string src = Source(data);
    flashtest::StartTrace(sim);
    simtest::RunResult r = Run({"flashcp", "-o", "0x10000", src, Dev("/dev/mtd20")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The erase phase is everything up to the first newline.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              Progress("Erasing block", 1, 2) + Progress("Erasing block", 2, 2));
    EXPECT_EQ(TraceOf(sim, "erase"),
              (std::vector<std::string>{"erase /dev/mtd20 0x10000 0x10000",
                                        "erase /dev/mtd20 0x20000 0x10000"}));
    const std::string now = Dump(sim, "/dev/mtd20");
    EXPECT_TRUE(now.substr(0, kNorBlock) == old.substr(0, kNorBlock));
    EXPECT_TRUE(now.substr(kNorBlock, data.size()) == data);
    // The second erased block receives a single byte of data, and its other 65535 bytes must read
    // as erased.
    EXPECT_TRUE(now.substr(kNorBlock + data.size(), kNorBlock - 1) == Erased(kNorBlock - 1));
    EXPECT_TRUE(now.substr(3 * kNorBlock) == old.substr(3 * kNorBlock));
}

TEST_F(Flashcp, EmptySourceDoesNothing) {
    const std::string src = Source("");
    Program(sim, "/dev/mtd20", "keep");
    flashtest::StartTrace(sim);
    simtest::RunResult r = Run({"flashcp", "-l", "0", src, Dev("/dev/mtd20")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The erase, write and verify phases have no steps to report, but each still ends its line.
    EXPECT_EQ(r.out, "\n\n\n");
    EXPECT_TRUE(TraceOf(sim, "erase").empty());
    EXPECT_EQ(Dump(sim, "/dev/mtd20", 0, 4), "keep");
}

TEST_F(Flashcp, Failures) {
    const std::string src = Source(RandomBytes(20000));
    const std::string dev = Dev("/dev/mtd20");
    // Larger than the 20000-byte image, so the refusal cannot come from a lack of room.
    sim.Write("/tmp/plain", std::string(100000, 'x'));
    const std::string plain = Dev("/tmp/plain");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string faults;
        std::string err;
    };
    // Several errors give an offset that follows from the chunks. The flipped byte 17000 lies in
    // the third chunk, so the mismatch is reported at that chunk's start, 0x4000, and the second
    // write begins at 0x2000. Offset 19990 plus length 11 ends one byte past the 20000-byte
    // source. The -o value 010 is octal, hence 0x8, which is not on a block boundary.
    const Case cases[] = {
        {"not MTD",
         {"flashcp", src, plain},
         "",
         "update: " + plain + " is not a MTD flash device\n"},
        {"short source", {"flashcp", "-l", "30000", src, dev}, "", "update: short read\n"},
        {"offset past source",
         {"flashcp", "-g", "19990", "-l", "11", src, dev},
         "",
         "update: short read\n"},
        {"read back differs",
         {"flashcp", src, dev},
         "flip /dev/mtd20 17000\n",
         "update: verification mismatch at 0x4000\n"},
        {"write fails",
         {"flashcp", src, dev},
         "write /dev/mtd20 2\n",
         "update: write error at 0x2000 on " + dev +
             ", write returned -1 (error Input/output error)\n"},
        {"erase fails",
         {"flashcp", "-o", "0x10000", src, dev},
         "erase /dev/mtd20 1\n",
         "update: erase error at 0x10000 on " + dev + " (error Input/output error)\n"},
        {"unaligned offset",
         {"flashcp", "-o", "010", src, dev},
         "",
         "update: erase error at 0x8 on " + dev + " (error Invalid argument)\n"},
        {"missing source",
         {"flashcp", Dev("/tmp/none"), dev},
         "",
         "update: can't open '" + Dev("/tmp/none") + "' (error No such file or directory)\n"},
    };
    const std::string ioctlGap = simtest::UnknownIoctlIsNotEnotty();
    for (const Case& c : cases) {
        if (c.args[1] == "/dev/null" && !ioctlGap.empty()) {
            continue;  // reported as skipped below
        }
        flashtest::Fault(sim, c.faults);
        simtest::RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// A region that cannot be copied whole is refused before the first erase:
// the device keeps every old byte. A length close to 4 GiB is counted as
// such (in 32 bits its block count would wrap to 0 and the copy would go
// onto unerased flash).
TEST_F(Flashcp, RegionThatCannotBeCopiedIsRefusedBeforeAnyErase) {
    const std::string dev = Dev("/dev/mtd20");
    const std::string small = Source(RandomBytes(3 * kNorBlock));
    // A sparse source of 4 GiB: every length fits in it.
    const std::string huge = sim.Path("/tmp/huge.bin");
    simtest::WriteFile(huge, "");
    // Extending the file this way sets its size without writing 4 GiB of data. With a source this
    // long, only the size of the device can be the ground for refusal.
    ASSERT_EQ(truncate(huge.c_str(), 0x100000000LL), 0);
    const std::string fits = " do not fit " + dev + " (0x100000 bytes)\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    // The limits are crossed narrowly where possible. Rounding 0xFFFF0001 up to whole blocks adds
    // 0xFFFF, which makes 0x100000000, or 0 in 32 bits. 0xF0000 plus 0x20000 ends at 0x110000, one
    // block past the device. Without -l the length is that of the source, so the small file shows
    // up as 0x30000 bytes. In the last case 0x20000 plus 0x10001 is 0x30001, one byte more than
    // the small source holds.
    const Case cases[] = {
        {"length wraps the block count",
         {"flashcp", "-l", "0xFFFF0001", huge, dev},
         "update: 0xffff0001 bytes at 0x0" + fits},
        {"length just past the device",
         {"flashcp", "-l", "0x100001", huge, dev},
         "update: 0x100001 bytes at 0x0" + fits},
        {"offset plus length past the device",
         {"flashcp", "-o", "0xF0000", "-l", "0x20000", huge, dev},
         "update: 0x20000 bytes at 0xf0000" + fits},
        {"offset past the device",
         {"flashcp", "-o", "0x100000", small, dev},
         "update: 0x30000 bytes at 0x100000" + fits},
        {"source shorter than the length",
         {"flashcp", "-l", "0x30001", small, dev},
         "update: short read\n"},
        {"file offset plus length past the source",
         {"flashcp", "-g", "0x20000", "-l", "0x10001", small, dev},
         "update: short read\n"},
    };
    const std::string old = RandomBytes(16 * kNorBlock, 9);
    Program(sim, "/dev/mtd20", old);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flashtest::StartTrace(sim);
        simtest::RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(TraceOf(sim, "erase").empty());
        EXPECT_TRUE(TraceOf(sim, "write").empty());
    }
    // One comparison after the loop covers all the cases, as none of them may change a byte.
    EXPECT_TRUE(Dump(sim, "/dev/mtd20") == old);
    std::remove(huge.c_str());

    // The last block of the device is still reachable.
    simtest::RunResult r =
        Run({"flashcp", "-g", "0x10000", "-l", "0x10000", "-o", "0xF0000", small, dev});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without a length, Dump reads to the end of the device, here exactly one block. The expected
    // bytes are the second block of the small source, generated again.
    EXPECT_TRUE(Dump(sim, "/dev/mtd20", 15 * kNorBlock) ==
                RandomBytes(3 * kNorBlock).substr(kNorBlock, kNorBlock));
}

// Only a regular file's size is known before the copy: a disk partition is
// copied as it reads, and a short read ends the copy after the erase. A pipe
// cannot be seeked to the file offset (nor read twice for the verification):
// refused with that seek's message before the erase.
TEST_F(Flashcp, SourcesThatAreNotRegularFiles) {
    const std::string dev = Dev("/dev/mtd20");
    Make(sim, "/dev/mtd21",
         {"--kind", "nor", "--size", std::to_string(4 * kNorBlock), "--erase-size",
          std::to_string(kNorBlock)});
    // The partition is a window onto mtd21 from its offset 0, so programming mtd21 below also
    // fills the disk. It ends after 0x40000 bytes.
    Make(sim, "/dev/sda1",
         {"--window", sim.Path("/dev/mtd21") + ":0", "--size", std::to_string(4 * kNorBlock),
          "--kind", "block"});
    const std::string disk = RandomBytes(4 * kNorBlock, 5);
    Program(sim, "/dev/mtd21", disk);
    const std::string fifo = sim.Path("/tmp/pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, so that the applet's open does not wait.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // The pipe holds as many bytes as its case asks for, so that case cannot fail for want of
    // data. 30000 bytes fit in a default Linux pipe, and the non-blocking descriptor would give a
    // short or failed write rather than hang.
    ASSERT_EQ(write(writer, disk.data(), 30000), 30000);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::size_t erased;   // blocks erased
        std::string written;  // what the device holds from 0x10000 on
    };
    // In the second case the disk has 0x3f000 bytes left after offset 0x1000, while 0x40000 are
    // wanted. That is 31 full chunks of 0x2000, or 0x3e000 bytes, and a partial one of 0x1000. The
    // partial chunk is reported as a short read and never written, though all 4 blocks were erased
    // beforehand.
    const Case cases[] = {
        {"disk partition",
         {"flashcp", "-g", "0x1000", "-l", "30000", "-o", "0x10000", Dev("/dev/sda1"), dev},
         0,
         "",
         1,
         disk.substr(0x1000, 30000)},
        {"disk partition shorter than the region",
         {"flashcp", "-g", "0x1000", "-l", "0x40000", "-o", "0x10000", Dev("/dev/sda1"), dev},
         1,
         "update: short read\n",
         4,
         disk.substr(0x1000, 0x3e000)},
        {"pipe",
         {"flashcp", "-l", "30000", "-o", "0x10000", fifo, dev},
         1,
         "update: lseek(0) (error Illegal seek)\n",
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Programming can only clear bits, so the old image needs an erased device to land on. The
        // source disk and the pipe are not touched by this.
        SetUp();  // a fresh device, then the old image
        const std::string old = RandomBytes(16 * kNorBlock, 9);
        Program(sim, "/dev/mtd20", old);
        flashtest::StartTrace(sim);
        simtest::RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(TraceOf(sim, "erase").size(), c.erased);
        const std::string now = Dump(sim, "/dev/mtd20");
        // The end of the erased region: 0x20000 for one block, 0x50000 for four. With nothing
        // erased it is 0x10000, the two middle checks compare empty strings, and the last one
        // covers everything from there on.
        const std::size_t end = kNorBlock + c.erased * kNorBlock;
        EXPECT_TRUE(now.substr(0, kNorBlock) == old.substr(0, kNorBlock));
        EXPECT_TRUE(now.substr(kNorBlock, c.written.size()) == c.written);
        // Whatever was erased but not written must read as erased. In the short disk case these
        // are the last 0x2000 bytes of the region.
        EXPECT_TRUE(now.substr(kNorBlock + c.written.size(), end - kNorBlock - c.written.size()) ==
                    Erased(end - kNorBlock - c.written.size()));
        EXPECT_TRUE(now.substr(end) == old.substr(end));
    }
    close(writer);
}

TEST_F(Flashcp, WritingWithoutEraseIsCaught) {
    // The driver reports the erase done but leaves the old contents: the
    // write can only clear bits, so the verification sees the damage.
    Program(sim, "/dev/mtd20", RandomBytes(kNorBlock, 7));
    flashtest::Fault(sim, "erase-noop /dev/mtd20 1\n");
    const std::string data = RandomBytes(20000);
    simtest::RunResult r = Run({"flashcp", Source(data), Dev("/dev/mtd20")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: verification mismatch at 0x0\n");
    // Each byte now holds the old value ANDed with the new one, for example 0x0F and 0xF0 leave
    // 0x00. The failed copy is reported but not undone.
    EXPECT_NE(Dump(sim, "/dev/mtd20", 0, 20000), data);
}

TEST_F(Flashcp, UsageErrors) {
    const std::string src = Source("x");
    const std::string usage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";
    // Among these are an option that lacks its value because it is the last word, a source without
    // a device, and no operands at all. Each must give the usage text alone, with nothing on
    // standard output.
    const std::vector<std::vector<std::string>> cases = {
        {"flashcp", "-h", src, Dev("/dev/mtd20")},
        {"flashcp", "-v", src, Dev("/dev/mtd20")},
        {"flashcp", src, Dev("/dev/mtd20"), "-g"},
        {"flashcp", src},
        {"flashcp"},
    };
    for (const auto& args : cases) {
        simtest::RunResult r = Run(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.err, usage) << args.size();
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
