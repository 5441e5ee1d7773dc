// The simulated flash behaves like the kernel's MTD character devices: the
// tests of the updater rely on it to expose what a real chip would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

// Runs a probe program inside a simulated recorder and compares its answers with what a flash chip
// behind a character device would give. Tests first make a device with simflash-mk, then pass the
// probe a list of operations, and it prints one line per operation, such as "erase:0:0x20000 -> 0
// 0". The table test gives each case a recorder of its own, so cases can't affect one another. The
// other tests keep one recorder over several devices or runs, because they check state that has to
// outlive a process, be shared by two devices or be used up by a fault.
const std::string kProbe = std::string(DRIVER_DIR) + "/flash_probe_driver";
// Errno values as the probe prints them. 524 is the kernel's internal ENOTSUPP, which is not the
// 95 that user space knows as EOPNOTSUPP: the NAND unlock case expects the first, the NOR
// bad-block query the second.
constexpr int kEinval = 22, kEio = 5, kEperm = 1, kEbadf = 9, kEnospc = 28, kErofs = 30,
              kEnotty = 25, kEbadmsg = 74, kEopnotsupp = 95, kKernelEnotsupp = 524;

// One probe run on a fresh device. ops and expected are parallel lists: the loop uses one index
// for both, so a new operation needs its answer at the same position.
struct Case {
    const char* name;
    std::vector<std::string> geometry;
    // Second argument of the probe. With "ro" a write gives EBADF, as on a descriptor opened for
    // reading, while an erase gives EPERM.
    std::string mode;
    std::vector<std::string> ops;
    std::vector<std::string> expected;  // "RESULT ERRNO" per op
};

// Forms the answer of an operation without data: E(-1, kEinval) is "-1 22". Reads and info return
// text as their result, so their expectations are written out, as in "2:0f0f 0" for two bytes and
// no error.
std::string E(long result, int error) {
    return std::to_string(result) + " " + std::to_string(error);
}

// Four erase blocks of 0x20000 bytes. Bad block 2 spans 0x40000 to 0x5ffff, which is why the cases
// query both of those ends.
const std::vector<std::string> kNand = {"--kind",       "nand",    "--size", "0x80000",
                                        "--erase-size", "0x20000", "--bad",  "2"};
// Four erase blocks of 0x10000 bytes, none bad. The write unit is one byte, so writes at odd
// offsets succeed here that NAND refuses.
const std::vector<std::string> kNor = {"--kind",  "nor",          "--size",
                                       "0x40000", "--erase-size", "0x10000"};

TEST(SimFlash, BehavesLikeTheKernelMtdLayer) {
    // Programming ANDs new bytes into old ones. On NAND 0x0f then 0xf5 leaves 0x05; on NOR 0x3c at
    // 3 and 4, then 0xf0 at 4, reads from 2 as ff 3c 30 ff. In erased-only mode a write stops
    // before the first programmed page: 8192 bytes at 0 meet old data at 0x1000, so 4096 are
    // written and 0x1800 stays 0xff. If the first page is already programmed, the write fails with
    // EBADMSG instead of returning a short count.
    const Case cases[] = {
        {"nand description",
         kNand,
         "rw",
         {"info", "chr"},
         {"4,0x400,0x80000,0x20000,0x800,64 0", "1 0"}},
        {"nand pages only",
         kNand,
         "rw",
         {"write:0:100:0", "write:1:2048:0", "write:0:4096:0x0f", "read:0:2", "read:4096:2"},
         {E(-1, kEinval), E(-1, kEinval), E(4096, 0), "2:0f0f 0", "2:ffff 0"}},
        {"nand program without erase only clears bits",
         kNand,
         "rw",
         {"write:0:2048:0x0f", "write:0:2048:0xf5", "read:0:1", "erase:0:0x20000", "read:0:1"},
         {E(2048, 0), E(2048, 0), "1:05 0", E(0, 0), "1:ff 0"}},
        {"nand erase",
         kNand,
         "rw",
         {"erase:0x100:0x20000", "erase:0:0x10000", "erase:0x40000:0x20000",
          "erase:0x60000:0x40000", "erase:0x80000:0x20000"},
         {E(-1, kEinval), E(-1, kEinval), E(-1, kEio), E(-1, kEinval), E(-1, kEinval)}},
        {"nand bad blocks",
         kNand,
         "rw",
         {"bad:0", "bad:0x40000", "bad:0x5ffff", "bad:0x80000"},
         {E(0, 0), E(1, 0), E(1, 0), E(-1, kEinval)}},
        {"nand end of device",
         kNand,
         "rw",
         {"write:0x7f800:2048:0", "write:0x80000:2048:0", "read:0x80000:16", "read:0x7fffe:8"},
         {E(2048, 0), E(-1, kEnospc), E(0, 0), "2:0000 0"}},
        {"nand program erased pages only",
         kNand,
         "rw",
         {"write:0x1000:2048:0x0f", "erased-only:1", "write:0:8192:0x33", "read:0x7ff:2",
          "read:0x1000:1", "read:0x1800:1", "write:0x1000:2048:0", "write:0x1800:2048:0x44",
          "erased-only:0", "write:0x1000:2048:0x35", "read:0x1000:1"},
         {E(2048, 0), E(0, 0), E(4096, 0), "2:3333 0", "1:0f 0", "1:ff 0", E(-1, kEbadmsg),
          E(2048, 0), E(0, 0), E(2048, 0), "1:05 0"}},
        {"nand lock", kNand, "rw", {"unlock:0:0x80000"}, {E(-1, kKernelEnotsupp)}},
        {"read-only",
         kNand,
         "ro",
         {"erase:0:0x20000", "write:0:2048:0", "read:0:1"},
         {E(-1, kEperm), E(-1, kEbadf), "1:ff 0"}},
        {"nor description",
         kNor,
         "rw",
         {"info", "bad:0"},
         {"3,0xc00,0x40000,0x10000,0x1,0 0", E(-1, kEopnotsupp)}},
        {"nor bytes",
         kNor,
         "rw",
         {"write:3:2:0x3c", "write:4:1:0xf0", "read:2:4", "erase:8:0x10000"},
         {E(2, 0), E(1, 0), "4:ff3c30ff 0", E(-1, kEinval)}},
        {"nor locked",
         {"--kind", "nor", "--size", "0x40000", "--erase-size", "0x10000", "--locked"},
         "rw",
         {"erase:0:0x10000", "write:0:1:0", "unlock:0:0x40000", "erase:0:0x10000", "lock:0:0x40000",
          "write:0:1:0"},
         {E(-1, kErofs), E(-1, kErofs), E(0, 0), E(0, 0), E(0, 0), E(-1, kErofs)}},
        {"nor has no program-erased-only mode", kNor, "rw", {"erased-only:1"}, {E(-1, kEnotty)}},
        {"nor with bad-block query",
         {"--kind", "nor", "--size", "0x40000", "--erase-size", "0x10000", "--badblock-query"},
         "rw",
         {"bad:0x10000"},
         {E(0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simtest::Sim sim;
        flashtest::Make(sim, "/dev/mtd20", c.geometry);
        simtest::RunOptions options;
        options.program = kProbe;
        // The operations of a case share one run and their order matters: later ones read, erase
        // or unlock what earlier ones left.
        std::vector<std::string> args = {"/dev/mtd20", c.mode};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        simtest::RunResult r = sim.Run(args, options);
        // Refused operations are reported in the output and leave the status at 0, so another
        // status means that the probe run itself failed. The assertion then ends the test, and the
        // remaining cases don't run.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            expected.push_back(c.ops[i] + " -> " + c.expected[i]);
        }
        // Comparing whole lists also catches missing, extra or reordered lines.
        EXPECT_EQ(simtest::Lines(r.out), expected);
    }
}

TEST(SimFlash, LockStateAndBadBlocksPersistAcrossProcesses) {
    simtest::Sim sim;
    flashtest::Make(sim, "/dev/mtd20",
                    {"--kind", "nor", "--size", "0x40000", "--erase-size", "0x10000", "--locked"});
    simtest::RunOptions options;
    options.program = kProbe;
    // The unlock and the erase are separate processes. If the lock state lived only in the first
    // one's memory, the erase would find the chip locked again and print "-1 30".
    EXPECT_EQ(sim.Run({"/dev/mtd20", "rw", "unlock:0:0x40000"}, options).out,
              "unlock:0:0x40000 -> 0 0\n");
    EXPECT_EQ(sim.Run({"/dev/mtd20", "rw", "erase:0:0x10000"}, options).out,
              "erase:0:0x10000 -> 0 0\n");
}

TEST(SimFlash, PartitionWindowSharesTheChip) {
    simtest::Sim sim;
    flashtest::Make(
        sim, "/dev/mtd20",
        {"--kind", "nand", "--size", "0x100000", "--erase-size", "0x20000", "--bad", "5"});
    // The window starts at 0x80000, which is block 4 of the chip, and holds two blocks. Bad block
    // 5 therefore appears at 0x20000 in the window. Kind, erase size and page size are not given
    // here; info shows that they come from the chip.
    flashtest::Make(sim, "/dev/mtd21",
                    {"--window", sim.Path("/dev/mtd20") + ":0x80000", "--size", "0x40000"});
    simtest::RunOptions options;
    options.program = kProbe;
    // Offsets are relative to the window: 0x800 lands at 0x80800 of the chip, where the dump below
    // looks for it. The read at 0x40000 is at the window's end and returns 0 bytes, although the
    // chip goes on.
    simtest::RunResult r = sim.Run({"/dev/mtd21", "rw", "info", "bad:0", "bad:0x20000",
                                    "write:0x800:2048:0x5a", "read:0x40000:1"},
                                   options);
    EXPECT_EQ(
        simtest::Lines(r.out),
        (std::vector<std::string>{"info -> 4,0x400,0x40000,0x20000,0x800,64 0", "bad:0 -> 0 0",
                                  "bad:0x20000 -> 1 0", "write:0x800:2048:0x5a -> 2048 0",
                                  "read:0x40000:1 -> 0 0"}));
    EXPECT_EQ(flashtest::Dump(sim, "/dev/mtd20", 0x80800, 2), "\x5a\x5a");

    flashtest::Make(sim, "/dev/mtd22",
                    {"--kind", "nor", "--size", "0x40000", "--erase-size", "0x10000", "--locked"});
    flashtest::Make(sim, "/dev/mtd23",
                    {"--window", sim.Path("/dev/mtd22") + ":0x10000", "--size", "0x10000"});
    r = sim.Run({"/dev/mtd23", "rw", "erase:0:0x10000", "unlock:0:0x10000", "erase:0:0x10000"},
                options);
    EXPECT_EQ(simtest::Lines(r.out),
              (std::vector<std::string>{"erase:0:0x10000 -> -1 30", "unlock:0:0x10000 -> 0 0",
                                        "erase:0:0x10000 -> 0 0"}));
    // Unlocked through the partition, the whole chip is writable.
    r = sim.Run({"/dev/mtd22", "rw", "write:0:1:0"}, options);
    // Offset 0 lies outside the window, which starts at 0x10000 of this chip, so the write
    // succeeds only because the lock is one state for the whole chip.
    EXPECT_EQ(r.out, "write:0:1:0 -> 1 0\n");
}

TEST(SimFlash, CountedFaultsFireOnceAtTheirTurn) {
    simtest::Sim sim;
    flashtest::Make(sim, "/dev/mtd20", kNand);
    // A rule names an operation, a device and the turn at which it fires. The first erase passes,
    // the second fails with EIO and uses up the rule, and the third passes again. The write on
    // mtd20 doesn't count towards the rule for mtd21.
    flashtest::Fault(sim, "erase /dev/mtd20 2\nwrite /dev/mtd21 1\n");
    simtest::RunOptions options;
    options.program = kProbe;
    simtest::RunResult r = sim.Run({"/dev/mtd20", "rw", "erase:0:0x20000", "erase:0:0x20000",
                                    "erase:0:0x20000", "write:0:2048:0"},
                                   options);
    EXPECT_EQ(simtest::Lines(r.out),
              (std::vector<std::string>{"erase:0:0x20000 -> 0 0", "erase:0:0x20000 -> -1 5",
                                        "erase:0:0x20000 -> 0 0", "write:0:2048:0 -> 2048 0"}));
    // The rule for another device stays.
    EXPECT_EQ(sim.Read("/var/sim/faults"), "write /dev/mtd21 1\n");
}

TEST(SimFlash, ProgramErasedOnlyChecksThePagesAsAReadWould) {
    simtest::Sim sim;
    flashtest::Make(sim, "/dev/mtd20", kNand);
    // The check is a read: a read fault fails the write before anything is
    // programmed, and a flipped bit makes its page look programmed.
    flashtest::Fault(sim, "read /dev/mtd20 1\nflip /dev/mtd20 0x1804\n");
    simtest::RunOptions options;
    options.program = kProbe;
    // The first write uses up the read fault, so the read after it works and shows 0xff: nothing
    // was programmed. The second write covers four pages, and the flipped byte at 0x1804 lies in
    // the fourth, so it ends after 3 * 2048 = 6144 bytes.
    simtest::RunResult r =
        sim.Run({"/dev/mtd20", "rw", "erased-only:1", "write:0:2048:0x11", "read:0:1",
                 "write:0:8192:0x22", "read:0:1", "read:0x1000:1", "read:0x1800:8"},
                options);
    EXPECT_EQ(simtest::Lines(r.out),
              (std::vector<std::string>{"erased-only:1 -> 0 0", "write:0:2048:0x11 -> -1 5",
                                        "read:0:1 -> 1:ff 0", "write:0:8192:0x22 -> 6144 0",
                                        "read:0:1 -> 1:22 0", "read:0x1000:1 -> 1:22 0",
                                        "read:0x1800:8 -> 8:fffffffffeffffff 0"}));
    // The flip changes what the device returns, not what the flash stores: the probe read 0xfe at
    // 0x1804, yet the dump shows the page fully erased.
    EXPECT_EQ(flashtest::Dump(sim, "/dev/mtd20", 0x1800, 0x800), flashtest::Erased(0x800));
}

}  // namespace
