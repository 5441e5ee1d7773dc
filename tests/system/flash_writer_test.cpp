// The updater's flash writes on a simulated recorder: the tool command
// lines, the retries and what ends up in the partition.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::Erased;
using flashtest::RandomBytes;
using Words = std::vector<std::string>;

// Runs the updater's flash writing code through a driver program and checks its result, log and
// console output, the tools it started and the bytes in the partitions. Boot creates a recorder
// for a board and a kernel command line and has to come first, since it replaces the recorder and
// all state in it. A test then adds old data, queued tool statuses or faults, and calls Write or
// Run, which return an Outcome. Board, root file system and partition together decide which tool
// is expected, and failures are provoked in the tools or in the flash beneath them.
const std::string kDriver = std::string(DRIVER_DIR) + "/flash_writer_driver";
// The rootfstype changes the tool call on NAND: with jffs2 and squashfs nandwrite gets -p, with
// yaffs2 it gets -o. A root outside flash leads to other tools, or to none.
const std::string kJffs2 = "console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=jffs2";
const std::string kYaffs2 = "console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=yaffs2";
const std::string kSquashfs = "console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs";
const std::string kOtherRoot = "console=ttyAMA0,115200 root=/dev/ram0";
// The member has 1000 bytes before it and 500 after it in the package, so a wrong offset or length
// brings foreign bytes into the partition.
constexpr unsigned kMemberOffset = 1000;
constexpr unsigned kMemberLength = 300000;

struct Outcome {
    // Stays at -999 if the driver prints no result line, a value that no test expects, so a lost
    // result can't pass for a success.
    int result = -999;
    simtest::RunResult run;
    std::vector<std::string> log;
};

class FlashWriter : public ::testing::Test {
  protected:
    // Empty until Boot, because the board and command line are known only in the test. The helpers
    // that run the driver or read the journal dereference it, so they need Boot first.
    std::unique_ptr<simtest::Sim> sim;
    std::string package;

    // Calling this again gives a new recorder with an empty journal and no queued statuses or
    // faults. The loops rely on that to keep their cases apart.
    void Boot(int board, const std::string& cmdline) {
        sim = std::make_unique<simtest::Sim>(
            std::vector<std::string>{"--board", std::to_string(board), "--cmdline", cmdline});
        // The updater copy that the engine puts in place before the writes.
        sim->Write("/tmp/busybox", sim->Read("/bin/busybox"));
        // The copy is made from the file's contents alone, so the permission to execute it has to
        // be set separately.
        chmod(sim->Path("/tmp/busybox").c_str(), 0755);
        package = RandomBytes(kMemberOffset + kMemberLength + 500, 3);
        sim->Write("/tmp/Program.bin", package);
    }
    std::string Member() const { return package.substr(kMemberOffset, kMemberLength); }

    Outcome Run(const Words& args, int timeScale = 1) {
        simtest::RunOptions options;
        options.program = kDriver;
        options.timeScale = timeScale;
        Outcome o;
        o.run = sim->Run(args, options);
        // Takes the last match, so the same text earlier in the output does no harm. The 7 below
        // is the length of "result="; "result=-1" gives -1.
        std::size_t at = o.run.out.rfind("result=");
        // An ASSERT can't be used in a function that returns a value, so a failed run is recorded
        // here and the caller still gets its Outcome.
        EXPECT_EQ(o.run.status, 0) << o.run.err;
        if (at != std::string::npos) {
            o.result = std::stoi(o.run.out.substr(at + 7));
        }
        o.log = simtest::LogMessages(sim->Log());
        return o;
    }
    // A package job's write of the member at kMemberOffset into `dev`.
    Outcome Write(int board, const std::string& dev, unsigned flashOffset = 0, int timeScale = 1) {
        // The board given here should be the one passed to Boot. Board 3, which the NOR tests use,
        // goes with "1" in the fifth argument; the others go with "2".
        return Run({std::to_string(board), "write", dev, "/tmp/Program.bin", board == 3 ? "1" : "2",
                    std::to_string(kMemberOffset), std::to_string(kMemberLength),
                    std::to_string(flashOffset)},
                   timeScale);
    }
    // Keeps the flash tools of the journal in the order they ran. Other entries, such as those for
    // /dev/hal_nvram, are dropped, so tests that need them ask the journal directly.
    std::vector<Words> Tools() const {
        std::vector<Words> out;
        for (auto& w : sim->Journal()) {
            if (w[0] == "/tmp/busybox" || w[0] == "/bin/busybox" ||
                w[0].rfind("/usr/sbin/", 0) == 0) {
                out.push_back(w);
            }
        }
        return out;
    }
    std::string Root() const { return sim->Root(); }
};

// Matches a whole message, not a part of one: "Write flash over" without its full stop would not
// be found.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST_F(FlashWriter, NandPartitionHoldsExactlyTheMember) {
    Boot(0, kJffs2);
    // An old kernel in the partition: the new one only reads back right if
    // the partition was erased first.
    flashtest::Program(*sim, "/dev/mtd4", RandomBytes(0x800000, 9));

    Outcome o = Write(0, "/dev/mtd4");

    EXPECT_EQ(o.result, 0);
    // The partition's 0x800000 bytes were all filled before, so the remainder reads as 0xff only
    // if the whole partition was erased, not just the part the member needs.
    EXPECT_EQ(Dump(*sim, "/dev/mtd4"), Member() + Erased(0x800000 - kMemberLength));
    EXPECT_EQ(Tools(), (std::vector<Words>{
                           {"/tmp/busybox", "flash_eraseall", "/dev/mtd4"},
                           {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "1000", "-l", "300000",
                            "-m", "/tmp/Program.bin"},
                       }));
    // The log holds the commands as they were run, with host paths, while the journal checked
    // above has the recorder's root removed.
    const std::string dev = Root() + "/dev/mtd4";
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:" + dev,
        Root() + "/tmp/busybox flash_eraseall " + dev,
        Root() + "/usr/sbin/nandwrite -p " + dev + " -g 1000 -l 300000 -m " + Root() +
            "/tmp/Program.bin",
        "Write flash over.",
    };
    EXPECT_EQ(o.log, expected);
}

TEST_F(FlashWriter, WriterRetriedOnAFreshlyErasedPartition) {
    const Words erase = {"/tmp/busybox", "flash_eraseall", "/dev/mtd5"};
    const Words write = {
        "/usr/sbin/nandwrite", "-p", "/dev/mtd5", "-g", "1000", "-l", "300000", "-m",
        "/tmp/Program.bin"};
    struct Case {
        const char* what;
        // Exit statuses for successive runs of the writer. Once they are used up, the tool works
        // normally, so three entries mean success on the fourth attempt.
        std::vector<int> writerStatuses;
        std::vector<int> eraseStatuses;
        const char* faults;  // simulated flash faults
        // Ten failed erases end with 1, whereas ten failed writer runs end with -1 in the test
        // below.
        int result;
        // Failed attempts show here as well. When an erase fails, no writer follows it in that
        // attempt, which gives two erases in a row.
        std::vector<Words> tools;
        std::vector<std::string> failures;
        bool imageInPlace;
    };
    // In the third case attempt 0 erases and its writer fails, attempt 1 stops at the erase with
    // status 5, and attempt 2 does both. That makes two failure messages and the tools erase,
    // write, erase, erase, write.
    const std::vector<Case> cases = {
        {"writer fails three times",
         {1, 1, 1},
         {},
         "",
         0,
         {erase, write, erase, write, erase, write, erase, write},
         {"NAND flash write failed[0].", "NAND flash write failed[1].",
          "NAND flash write failed[2]."},
         true},
        // The first attempt leaves pages written: only a fresh erase lets
        // the second one succeed.
        {"write error in mid-partition",
         {},
         {},
         "write /dev/mtd5 2\n",  // the second erase block
         0,
         {erase, write, erase, write},
         {"NAND flash write failed[0]."},
         true},
        // A failed erase is a failed attempt: the next attempt erases again.
        {"erase before the retry fails",
         {1},
         {0, 5},
         "",
         0,
         {erase, write, erase, erase, write},
         {"NAND flash write failed[0].", "NAND flash write failed[1]."},
         true},
        {"erase fails every time",
         {},
         {},
         "erase /dev/mtd5 *\n",
         1,
         std::vector<Words>(10, erase),
         {"NAND flash write failed[0].", "NAND flash write failed[1].",
          "NAND flash write failed[2].", "NAND flash write failed[3].",
          "NAND flash write failed[4].", "NAND flash write failed[5].",
          "NAND flash write failed[6].", "NAND flash write failed[7].",
          "NAND flash write failed[8].", "NAND flash write failed[9]."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Boot(0, kJffs2);
        // Old data reaches 4096 bytes beyond the member. The comparison below covers the same
        // range, so it finds both a missing erase under the member and one that stopped at its
        // end.
        flashtest::Program(*sim, "/dev/mtd5", RandomBytes(kMemberLength + 4096, 9));
        sim->QueueStatus("nandwrite", c.writerStatuses);
        sim->QueueStatus("busybox", c.eraseStatuses);
        flashtest::Fault(*sim, c.faults);

        // Runs with a time scale of 20, as do the other tests that go through many failed
        // attempts; the rest use 1.
        Outcome o = Write(0, "/dev/mtd5", 0, 20);

        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(Tools(), c.tools);
        std::vector<std::string> failures;
        for (const auto& m : o.log) {
            // Compares at position 0 only, which makes it a prefix test. It leaves out "NAND flash
            // write final failed.", which is checked separately.
            if (m.rfind("NAND flash write failed", 0) == 0)
                failures.push_back(m);
        }
        EXPECT_EQ(failures, c.failures);
        EXPECT_EQ(Has(o.log, "Write flash over."), c.imageInPlace);
        if (c.imageInPlace) {
            EXPECT_EQ(Dump(*sim, "/dev/mtd5", 0, kMemberLength + 4096), Member() + Erased(4096));
        } else {
            EXPECT_TRUE(Has(o.log, "NAND flash write final failed."));
        }
    }
}

TEST_F(FlashWriter, WriterFailingTenTimesGivesUp) {
    Boot(0, kJffs2);
    // Written directly because a queue runs out: the star makes status 1 apply to every run of the
    // tool.
    sim->Write("/var/sim/status/nandwrite", "*1\n");

    Outcome o = Write(0, "/dev/mtd5", 0, 20);

    EXPECT_EQ(o.result, -1);
    // Ten is the total number of attempts, counted from [0] to [9] in the log, not ten retries
    // after a first try.
    EXPECT_EQ(sim->JournalOf("/usr/sbin/nandwrite").size(), 10u);
    EXPECT_TRUE(Has(o.log, "NAND flash write failed[9]."));
    EXPECT_EQ(o.log.back(), "NAND flash write final failed.");
    EXPECT_FALSE(Has(o.log, "Write flash over."));
}

// An erase that fails (a transient fault, a killed erase tool) is a failed
// attempt of the write: the writer runs only on a partition whose erase
// succeeded, after a fresh one.
TEST_F(FlashWriter, FailedEraseIsAFailedAttempt) {
    Boot(0, kJffs2);
    // The bare tool name is enough to reach the copy in /tmp, which is the one used for the erase.
    sim->QueueStatus("busybox", {1});

    Outcome o = Write(0, "/dev/mtd5");

    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(sim->JournalOf("/usr/sbin/nandwrite").size(), 1u);
    EXPECT_EQ(sim->JournalOf("/tmp/busybox").size(), 2u);
    EXPECT_TRUE(Has(o.log, "Erase flash failed, err=1"));
    EXPECT_TRUE(Has(o.log, "NAND flash write failed[0]."));
    EXPECT_EQ(o.log.back(), "Write flash over.");
    // The first of the two is for the log file only.
    EXPECT_EQ(o.run.out.find("Erase flash failed, err=1"), std::string::npos);
    // The console text ends in a full stop where the log text goes on with a comma, so neither
    // search can match the other's message.
    EXPECT_NE(o.run.out.find("Erase flash failed."), std::string::npos);
}

TEST_F(FlashWriter, NandRootAndRoleCases) {
    struct Case {
        const char* name;
        std::string cmdline;
        std::string dev;
        std::vector<Words> tools;  // after the erase
        // Goes with the tool chosen: -o comes with MTD_PROGRAM and nandwrite_mboot with
        // MTD_BOOTLOAD, while the -p cases print neither word.
        std::string console;       // printed on its own line, or ""
    };
    const std::string g = "1000", l = "300000", m = "/tmp/Program.bin";
    // The same partition is treated differently by root: mtd1 gets nandwrite_mboot under the RAM
    // root but plain nandwrite under jffs2. The configuration case has no writer at all, so its
    // partition must end up erased although the job names a member.
    const Case cases[] = {
        {"yaffs2 program",
         kYaffs2,
         "/dev/mtd5",
         {{"/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", g, "-l", l, "-m", m}},
         "MTD_PROGRAM"},
        {"yaffs2 web",
         kYaffs2,
         "/dev/mtd6",
         {{"/usr/sbin/nandwrite", "-o", "/dev/mtd6", "-g", g, "-l", l, "-m", m}},
         "MTD_PROGRAM"},
        {"jffs2 program",
         kJffs2,
         "/dev/mtd5",
         {{"/usr/sbin/nandwrite", "-p", "/dev/mtd5", "-g", g, "-l", l, "-m", m}},
         ""},
        {"squashfs web",
         kSquashfs,
         "/dev/mtd6",
         {{"/usr/sbin/nandwrite", "-p", "/dev/mtd6", "-g", g, "-l", l, "-m", m}},
         ""},
        {"other root boot loader",
         kOtherRoot,
         "/dev/mtd1",
         {{"/usr/sbin/nandwrite_mboot", "-g", g, "-l", l, "-m", m}},
         "MTD_BOOTLOAD"},
        {"jffs2 boot loader",
         kJffs2,
         "/dev/mtd1",
         {{"/usr/sbin/nandwrite", "-p", "/dev/mtd1", "-g", g, "-l", l, "-m", m}},
         ""},
        {"yaffs2 configuration", kYaffs2, "/dev/mtd3", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(0, c.cmdline);
        // Gives the erase something to remove. Without it, the configuration case would pass on a
        // partition that was blank from the start.
        flashtest::Program(*sim, c.dev, RandomBytes(4096, 5));
        Outcome o = Write(0, c.dev);
        EXPECT_EQ(o.result, 0);
        std::vector<Words> expected = {{"/tmp/busybox", "flash_eraseall", c.dev}};
        expected.insert(expected.end(), c.tools.begin(), c.tools.end());
        EXPECT_EQ(Tools(), expected);
        // Both words are looked for in each case, so a word that belongs to another case is caught
        // too.
        for (const char* word : {"MTD_PROGRAM", "MTD_BOOTLOAD"}) {
            bool printed = o.run.out.find(std::string(word) + "\n") != std::string::npos;
            EXPECT_EQ(printed, c.console == word) << word;
            EXPECT_FALSE(Has(o.log, word)) << "console only";
        }
        EXPECT_EQ(o.log.back(), "Write flash over.");
        // Written partitions hold the member; the configuration is only erased.
        EXPECT_EQ(Dump(*sim, c.dev, 0, kMemberLength),
                  c.tools.empty() ? Erased(kMemberLength) : Member());
    }
}

TEST_F(FlashWriter, OtherRootConfigurationIsEmptiedAsFiles) {
    Boot(0, kOtherRoot);
    sim->Write("/var/runtime/settings.db", "old settings");
    // Must survive: with this root the configuration is a directory of files, and the job empties
    // that directory without touching the partition.
    flashtest::Program(*sim, "/dev/mtd3", "old flash");

    Outcome o = Write(0, "/dev/mtd3");

    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(Tools().empty());
    EXPECT_FALSE(sim->Exists("/var/runtime/settings.db"));
    EXPECT_TRUE(sim->Exists("/var/runtime"));
    EXPECT_EQ(o.log.back(), "rm -rf /var/runtime/*.");
    EXPECT_EQ(Dump(*sim, "/dev/mtd3", 0, 9), "old flash");
}

TEST_F(FlashWriter, TvConfigurationGoesToTheVolumeAndSetsTheNvramFlag) {
    Boot(6, kOtherRoot);

    Outcome o = Write(6, "/dev/mtd9");

    EXPECT_EQ(o.result, 0);
    // The erase goes to the partition named in the job, but the data goes to the volume
    // /dev/ubi0_0.
    EXPECT_EQ(Tools(), (std::vector<Words>{
                           {"/tmp/busybox", "flash_eraseall", "/dev/mtd9"},
                           {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "1000", "-s",
                            "300000", "/tmp/Program.bin"},
                       }));
    EXPECT_EQ(sim->Read("/dev/ubi0_0"), Member());
    EXPECT_NE(o.run.out.find("MTD_BOOTLOAD\n"), std::string::npos);
    // The journal shows the request made to the driver, and the device file read below shows the
    // resulting setting. Checking both tells a request that was sent from one that took effect.
    EXPECT_EQ(sim->JournalOf("/dev/hal_nvram"),
              (std::vector<Words>{{"/dev/hal_nvram", "0x40615", "sync_mmap", "1"}}));
    EXPECT_EQ(sim->Read("/dev/hal_nvram"), "sync_mmap=1\n");
}

TEST_F(FlashWriter, NorCopiesIntoTheWholeChipAtTheFlashOffset) {
    Boot(3, kJffs2);
    // Equals 2555904, the decimal form in which the tool receives it after -o.
    const unsigned kernelAt = 0x270000;

    Outcome o = Write(3, "/dev/mtd4", kernelAt);

    EXPECT_EQ(o.result, 0);
    // The job names /dev/mtd4, but the tool is pointed at /dev/mtd0 with the offset. No
    // flash_eraseall comes before it, unlike in the NAND jobs.
    EXPECT_EQ(Tools(), (std::vector<Words>{{"/tmp/busybox", "flashcp", "-g", "1000", "-l", "300000",
                                            "-o", "2555904", "/tmp/Program.bin", "/dev/mtd0"}}));
    EXPECT_EQ(Dump(*sim, "/dev/mtd0", kernelAt, kMemberLength), Member());
    // The kernel partition is that part of the chip.
    EXPECT_EQ(Dump(*sim, "/dev/mtd4", 0, kMemberLength), Member());
    EXPECT_EQ(o.log.back(), "Write flash over.");
}

TEST_F(FlashWriter, NorConfigurationIsOnlyErased) {
    Boot(3, kJffs2);
    flashtest::Program(*sim, "/dev/mtd3", "old flash");

    Outcome o = Write(3, "/dev/mtd3");

    EXPECT_EQ(o.result, 0);
    // The erase is aimed at the configuration partition itself. Sent to /dev/mtd0, where the NOR
    // copy goes, it would hit the whole chip.
    EXPECT_EQ(Tools(), (std::vector<Words>{{"/tmp/busybox", "flash_eraseall", "/dev/mtd3"}}));
    EXPECT_EQ(Dump(*sim, "/dev/mtd3", 0, 9), Erased(9));
}

TEST_F(FlashWriter, NorFailingTenTimesGivesUp) {
    Boot(3, kJffs2);
    sim->Write("/var/sim/status/busybox", "*2\n");

    Outcome o = Write(3, "/dev/mtd4", 0x270000, 20);

    EXPECT_EQ(o.result, -1);
    std::vector<std::string> failures;
    for (const auto& m : o.log) {
        if (m.rfind("NOR flash write failed", 0) == 0)
            failures.push_back(m);
    }
    // Asserted, not just expected, because front() and back() on an empty list would be undefined.
    ASSERT_EQ(failures.size(), 10u);
    // The second bracket holds the tool's exit status, here the 2 set above. The job's own result
    // is still -1.
    EXPECT_EQ(failures.front(), "NOR flash write failed[0] error [2]");
    EXPECT_EQ(failures.back(), "NOR flash write failed[9] error [2]");
    EXPECT_EQ(o.log.back(), "NOR flash write final failed.");
}

// An image job differs from a package job in three ways: it calls /bin/busybox instead of the copy
// in /tmp, it skips nothing in the file, and on NOR it writes to the partition at offset 0 rather
// than to the whole chip.
TEST_F(FlashWriter, SingleImageUsesTheSystemToolBox) {
    struct Case {
        int board;
        std::string dev;
        Words tool;
    };
    const std::string n = std::to_string(kMemberLength);
    const Case cases[] = {
        {3,
         "/dev/mtd4",
         {"/bin/busybox", "flashcp", "-g", "0", "-l", n, "-o", "0", "/tmp/uImage", "/dev/mtd4"}},
        {0,
         "/dev/mtd4",
         {"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g", "0", "-l", n, "-m", "/tmp/uImage"}},
        {0,
         "/dev/mtd5",
         {"/usr/sbin/nandwrite", "-o", "/dev/mtd5", "-g", "0", "-l", n, "-m", "/tmp/uImage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dev);
        Boot(c.board, kYaffs2);
        sim->Write("/tmp/uImage", Member());
        Outcome o = Run({std::to_string(c.board), "image", c.dev, "/tmp/uImage",
                         c.board == 3 ? "1" : "2", "0", n, "0"});
        EXPECT_EQ(o.result, 0);
        std::vector<Words> expected;
        // On NOR flashcp is the only tool expected; on NAND a separate erase has to run before
        // nandwrite.
        if (c.board != 3)
            expected.push_back({"/bin/busybox", "flash_eraseall", c.dev});
        expected.push_back(c.tool);
        EXPECT_EQ(Tools(), expected);
        // The package job prints this word for /dev/mtd5 with the same yaffs2 root, so its absence
        // is particular to image jobs.
        EXPECT_EQ(o.run.out.find("MTD_PROGRAM"), std::string::npos);
        EXPECT_EQ(Dump(*sim, c.dev, 0, kMemberLength), Member());
    }
}

TEST_F(FlashWriter, NvramItemReachesTheDriver) {
    Boot(0, kJffs2);
    Outcome ok = Run({"0", "nvram", "boot_mode", "recovery"});
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(sim->Read("/dev/hal_nvram"), "boot_mode=recovery\n");

    // Makes the driver refuse the next request. The job reports it as an input/output error and
    // returns -1.
    sim->QueueStatus("hal_nvram", {1});
    Outcome refused = Run({"0", "nvram", "boot_mode", "normal"});
    EXPECT_EQ(refused.result, -1);
    EXPECT_NE(refused.run.out.find(
                  "Failed to set nvram value(normal) of boot_mode, errno(Input/output error)\n"),
              std::string::npos);

    // With the device file gone the job fails earlier, when opening it, and must name the path in
    // its message.
    std::remove(sim->Path("/dev/hal_nvram").c_str());
    Outcome missing = Run({"0", "nvram", "boot_mode", "normal"});
    EXPECT_EQ(missing.result, -1);
    // The message goes on with a source line number. The search stops before it, so edits to the
    // updater's source don't break the test.
    EXPECT_NE(
        missing.run.out.find("open " + Root() + "/dev/hal_nvram failed in SetEnvToFlash at line "),
        std::string::npos);
}

}  // namespace
