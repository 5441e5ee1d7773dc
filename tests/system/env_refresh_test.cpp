// Boot environment refresh on a simulated recorder: which devices and images
// need it, and the rewrite of both environment copies, compared byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "system/flash_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Crc32;
using flashtest::Le32;
using simtest::RunResult;
using simtest::Sim;

// The refresh uses the large size for images before B1222P15 and the small one from B1222P15 on.
// The small environment fills exactly one erase block (0x20000), the large one four (0x80000 /
// 0x20000).
constexpr std::size_t kEnvLarge = 0x80000;
constexpr std::size_t kEnvSmall = 0x20000;
constexpr std::size_t kEraseSize = 0x20000;

// Reference CRC-32, zlib convention, bit by bit.

std::string Noise(std::size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on each run. Tests give the two copies different seeds, so
    // data that lands on the wrong device shows up in the comparison.
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// Looked up at run time, so a build without the simulated flash library skips the rewrite tests
// instead of failing them.
bool HaveSimFlash() {
    return access(BUILD_DIR "/sim/libsimflash.so", R_OK) == 0;
}

// Starts the driver in place of the updater. Its exit status carries the answer of "need", while
// "refresh" prints the result and exits with 0 or 1.
RunResult Drive(const Sim& sim, const std::vector<std::string>& args) {
    simtest::RunOptions options;
    options.program = DRIVER_DIR "/env_refresh_driver";
    return sim.Run(args, options);
}

// Whole partition contents, read through the simulated flash.
std::string Contents(const Sim& sim, const std::string& dev) {
    // The driver opens this file with plain fopen, so it needs the host path; the device stays a
    // recorder path, which the driver maps itself.
    std::string out = sim.Path("/var/sim/dump.bin");
    RunResult r = Drive(sim, {"get", dev, out});
    EXPECT_EQ(0, r.status) << r.err;
    return simtest::ReadFile(out);
}

// The driver erases the whole device and writes from offset 0, so data must be as long as the
// partition: a shorter string would read back with a tail of 0xFF and fail the last check. A
// failed ASSERT here leaves this helper, not the calling test.
void Fill(const Sim& sim, const std::string& dev, const std::string& data) {
    std::string in = sim.Path("/var/sim/fill.bin");
    simtest::WriteFile(in, data);
    RunResult r = Drive(sim, {"put", dev, in});
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(data, Contents(sim, dev));
}

// Makes /dev/mtdN a simulated NAND partition of `size` bytes.
void Resize(const Sim& sim, int mtd, std::size_t size) {
    // The erase size is fixed at 0x20000, so callers pass whole multiples of it; a smaller device
    // is made as a plain file instead.
    RunResult r = simtest::RunHost(
        {BUILD_DIR "/sim/simflash-mk", sim.Path("/dev/mtd" + std::to_string(mtd)), "--kind", "nand",
         "--size", std::to_string(size), "--erase-size", std::to_string(kEraseSize)});
    ASSERT_EQ(0, r.status) << r.err;
}

// Removes /dev/mtdN with its simulated-flash geometry.
void RemoveDevice(const Sim& sim, int mtd) {
    // Both files have to go: with the geometry file left behind, a plain file put at the same path
    // would still have flash geometry beside it.
    unlink(sim.Path("/dev/mtd" + std::to_string(mtd)).c_str());
    unlink(sim.Path("/dev/.mtd" + std::to_string(mtd) + ".simflash").c_str());
}

// The newline ties the match to the end of a line, so "result=0" is not found in "result=01". The
// start is not tied, and other text may stand before it.
bool Printed(const RunResult& r, const std::string& line) {
    return r.out.find(line + "\n") != std::string::npos;
}

// The rows vary one condition at a time. The inner version must begin with one of two known
// values: a trailing X still matches, while D1 and D18 do not. The board must match too. Then an
// image older than B1222P15 is reason enough, and otherwise a boot revision that is readable and
// is neither V158 nor V159.
TEST(EnvRefresh, DevicesAndImagesThatNeedIt) {
    struct Case {
        const char* inner;
        const char* board;
        const char* rev;  // nullptr: /proc/uboot_rev unreadable
        const char* pub;
        int need;
        const char* message;
    };
    // The image reason is tested first: the row with V100 and B1221P20 on the A2-QX board meets
    // both conditions and expects the image message.
    const char* kImage = "Image need to update env";
    const char* kLocal = "Local need to update env";
    // "B12" is the short case: as text it sorts before "B1222P15", so it counts as an old image.
    const Case cases[] = {
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V158", "B1221P20", 1, kImage},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V158", "B1222P14", 1, kImage},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V157", "B1222P15", 1, kLocal},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V158", "B1222P15", 0, nullptr},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V157", "B1223P00", 1, kLocal},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V159", "B1230P01", 0, nullptr},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V200", "B1230P01", 1, kLocal},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", nullptr, "B1222P15", 0, nullptr},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", nullptr, "B1221P20", 1, kImage},
        {"WHSZK520P004D21", "HDX-N900-16:A1-Q", "V100", "B1222P20", 1, kLocal},
        {"WHSZK520P004D21X", "HDX-N900-16:A1-Q", "V158", "B1220P00", 1, kImage},
        {"QKTLM510P007D1", "HDX-N900-16:A1-Q", "V100", "B1221P20", 0, nullptr},
        {"QKTLM510P007D18", "HDX-N900-16:A1-Q", "V100", "B1221P20", 0, nullptr},
        {"ABCDE123P000D00", "HDX-N900-16:A1-Q", "V100", "B1221P20", 0, nullptr},
        {"QKTLM510P007D17", "HDX-M700-T24:A1-Q", "V100", "B1221P20", 0, nullptr},
        {"WHSZK520P004D21", "HDX-M700-T24:A2-Q", "V100", "B1222P15", 0, nullptr},
        {"QKTLM510P007D17", "HDX-M700-T24:A2-QX", "V100", "B1221P20", 1, kImage},
        {"QKTLM510P007D17", "HDX-N900-16:A1-Q", "V158", "B12", 1, kImage},
    };
    // One recorder serves all rows, because "need" rewrites no flash and each row sets both proc
    // files again.
    Sim sim;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + " " + c.board + " " + (c.rev ? c.rev : "-") + " " +
                     c.pub);
        sim.Write("/proc/board_type", std::string(c.board) + "\n");
        if (c.rev != nullptr) {
            sim.Write("/proc/uboot_rev", std::string(c.rev) + "\n");
        } else {
            // Without this the revision of the row before would still be readable, and the row
            // would test that value.
            unlink(sim.Path("/proc/uboot_rev").c_str());
        }
        RunResult r = Drive(sim, {"need", c.inner, c.pub});
        // The driver returns the decision as its exit status, so 1 means yes here and not a
        // failure.
        EXPECT_EQ(c.need, r.status) << r.out << r.err;
        if (c.message != nullptr) {
            EXPECT_TRUE(Printed(r, c.message)) << r.out;
            EXPECT_NE(std::string::npos, sim.Log().find(c.message));
        } else {
            EXPECT_EQ("", r.out);
        }
    }
}

// GTEST_SKIP in SetUp keeps the test body from running, so the bodies can use the simulated flash
// without asking again. The decision test above needs no flash and stays outside this fixture.
class EnvRewrite : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveSimFlash()) {
            GTEST_SKIP() << "needs the simulated flash (libsimflash.so)";
        }
    }
};

// Both CRC words are rewritten over S bytes; every other byte is as it was.
void ExpectRewritten(const std::string& before, const std::string& after, std::size_t s) {
    // The sizes are asserted first, since a short read would make the comparisons meaningless. The
    // CRC starts at offset 4, behind the word that stores it, and the second check runs to the end
    // of the partition, so bytes beyond the environment are covered as well.
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(Le32(Crc32(before, 4, s)), after.substr(0, 4));
    EXPECT_TRUE(before.compare(4, std::string::npos, after, 4, std::string::npos) == 0);
}

TEST_F(EnvRewrite, BothCopiesGetTheirOwnCrcOverTheEnvironmentSize) {
    struct Case {
        const char* pub;
        std::size_t envSize;
        std::size_t backupPartition;
    };
    // The partitions are partly larger than the environment: with B1222P15 the main copy keeps a
    // tail of 0x60000 bytes, and with B1222P14 the backup keeps one of 0x20000. Those tails must
    // come through unchanged.
    const Case cases[] = {
        {"B1222P15", kEnvSmall, 0x20000},  // 128 KiB environment on the 128 KiB backup
        {"B1221P20", kEnvLarge, 0x80000},  // 512 KiB environment, backup made large enough
        {"B1222P14", kEnvLarge, 0xA0000},
    };
    // The standard check value of CRC-32. The expected words below come from this helper, so it
    // has to be right before they prove anything.
    ASSERT_EQ(0xCBF43926u, Crc32("123456789", 0, 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub);
        Sim sim;
        Resize(sim, 7, c.backupPartition);
        // The main partition keeps the size it was created with; Fill passes only if that is
        // 0x80000.
        const std::string env = Noise(0x80000, 1);
        const std::string bak = Noise(c.backupPartition, 2);
        Fill(sim, "/dev/mtd2", env);
        Fill(sim, "/dev/mtd7", bak);

        RunResult r = Drive(sim, {"refresh", c.pub});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_TRUE(Printed(r, "result=0")) << r.out;

        // Each expected word is computed from that copy's own earlier bytes. The two noises
        // differ, so a CRC taken from the other copy would not match.
        ExpectRewritten(env, Contents(sim, "/dev/mtd2"), c.envSize);
        ExpectRewritten(bak, Contents(sim, "/dev/mtd7"), c.envSize);
    }
}

// A copy with a valid CRC word over `size` bytes of `data`.
std::string ValidCopy(std::string data, std::size_t size) {
    // The first four bytes of data are replaced, not pushed back, so the length stays the same.
    // The CRC does not depend on them, as it starts at offset 4.
    return Le32(Crc32(data, 4, size)) + data.substr(4);
}

// The erase and write requests the refresh made, in order, from the trace.
std::vector<std::string> FlashWrites(const Sim& sim) {
    std::vector<std::string> out;
    for (const std::string& line : simtest::Lines(sim.Read("/var/sim/flash.trace"))) {
        // rfind with position 0 is a test for the beginning of the line. Both words are six
        // characters long with their space, so the search from 6 starts at the device path and
        // cuts whatever follows it: "erase /dev/mtd2 ..." becomes "erase /dev/mtd2". Reads are
        // dropped.
        if (line.rfind("erase ", 0) == 0 || line.rfind("write ", 0) == 0) {
            out.push_back(line.substr(0, line.find(' ', 6)));
        }
    }
    return out;
}

// A copy that holds no valid environment (erased, or cut off in its write)
// never gets a CRC over what it holds: it takes the other copy's data and is
// rewritten first. When neither copy holds anything, nothing is erased.
TEST_F(EnvRewrite, CopyWithoutEnvironmentIsRestoredFromTheOther) {
    // Says where the data of a copy comes from afterwards. Except for kUntouched, the copy also
    // gets a new CRC word over that data.
    enum Source { kOwn, kFromMain, kFromBackup, kUntouched };
    struct Case {
        const char* name;
        bool mainHolds, backupHolds;  // else erased
        bool mainCut;                 // the main copy cut off in mid-write
        int result;
        Source env, bak;
        std::vector<std::string> order;  // erases and writes, in order
        const char* message;
    };
    // One copy is erased and written completely before the other is touched, so a cut in between
    // leaves one of them whole. The copy without an environment goes first, while its source is
    // still intact.
    const std::vector<std::string> mainFirst = {"erase /dev/mtd2", "write /dev/mtd2",
                                                "erase /dev/mtd7", "write /dev/mtd7"};
    const std::vector<std::string> backupFirst = {"erase /dev/mtd7", "write /dev/mtd7",
                                                  "erase /dev/mtd2", "write /dev/mtd2"};
    const Case cases[] = {
        {"both hold data", true, true, false, 0, kOwn, kOwn, mainFirst, nullptr},
        {"backup erased", true, false, false, 0, kOwn, kFromMain, backupFirst,
         "/dev/mtd7 reads erased: restored from /dev/mtd2"},
        {"main erased", false, true, false, 0, kFromBackup, kOwn, mainFirst,
         "/dev/mtd2 reads erased: restored from /dev/mtd7"},
        {"main cut off in its write", true, true, true, 0, kFromBackup, kOwn, mainFirst,
         "/dev/mtd2 holds no valid environment: restored from /dev/mtd7"},
        {"both erased",
         false,
         false,
         false,
         -1,
         kUntouched,
         kUntouched,
         {},
         "Neither /dev/mtd2 nor /dev/mtd7 holds an environment; nothing erased"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        // The old environment: 512 KiB main copy, 128 KiB backup.
        const std::string envData = Noise(0x80000, 21), bakData = Noise(0x20000, 22);
        // The main word is valid over 512 KiB, not over the 128 KiB that the refresh will use, and
        // the main copy is still expected to keep its own data.
        std::string env =
            c.mainHolds ? ValidCopy(envData, kEnvLarge) : std::string(0x80000, '\xFF');
        const std::string bak =
            c.backupHolds ? ValidCopy(bakData, kEnvSmall) : std::string(0x20000, '\xFF');
        if (c.mainCut) {
            // Only the first 0x8000 bytes arrived, and 0x78000 bytes of 0xFF fill the rest up to
            // 0x80000. The CRC word is there, but most of the 0x20000 bytes it covers are gone.
            // The copy is not blank, so its message differs from the erased one.
            env = ValidCopy(envData, kEnvSmall).substr(0, 0x8000) + std::string(0x78000, '\xFF');
        }
        Fill(sim, "/dev/mtd2", env);
        Fill(sim, "/dev/mtd7", bak);
        // Fill has just erased and written both devices, so the trace is emptied here, after the
        // filling and before the refresh, to hold the refresh's requests alone.
        sim.Write("/var/sim/flash.trace", "");

        RunResult r = Drive(sim, {"refresh", "B1222P15"});
        EXPECT_TRUE(Printed(r, "result=" + std::to_string(c.result))) << r.out;
        if (c.message != nullptr) {
            EXPECT_TRUE(Printed(r, c.message)) << r.out;
        }
        EXPECT_EQ(c.order, FlashWrites(sim));
        const std::pair<const char*, std::pair<const std::string*, Source>> copies[] = {
            {"/dev/mtd2", {&env, c.env}}, {"/dev/mtd7", {&bak, c.bak}}};
        for (const auto& [dev, want] : copies) {
            const std::string now = Contents(sim, dev);
            const std::string& before = *want.first;
            // Here even the first four bytes must be as before, so the whole partition is
            // compared.
            if (want.second == kUntouched) {
                EXPECT_TRUE(now == before) << dev;
                continue;
            }
            // env and bak hold the contents from before the refresh, so a restored copy is checked
            // against what its source held then.
            const std::string& from = want.second == kOwn        ? before
                                      : want.second == kFromMain ? env
                                                                 : bak;
            EXPECT_EQ(Le32(Crc32(from, 4, kEnvSmall)), now.substr(0, 4)) << dev;
            EXPECT_TRUE(from.compare(4, kEnvSmall - 4, now, 4, kEnvSmall - 4) == 0) << dev;
            // Beyond 128 KiB a copy keeps its own bytes even when its environment came from the
            // other. The backup ends exactly at kEnvSmall, where compare accepts the position and
            // finds two empty tails equal.
            EXPECT_TRUE(before.compare(kEnvSmall, std::string::npos, now, kEnvSmall,
                                       std::string::npos) == 0)
                << dev;
        }
    }
}

// Both copies are opened and measured before either is erased, so trouble with one must leave the
// other as it was too. The limit follows the image: 0x60000 bytes are too few for B1221P20, which
// needs 0x80000, while 0x20000 are enough for B1222P15.
TEST_F(EnvRewrite, FailuresBeforeTheEraseLeaveFlashUntouched) {
    struct Case {
        const char* name;
        const char* pub;
        std::size_t envPartition;     // 0: remove /dev/mtd2
        std::size_t backupPartition;  // 0: remove /dev/mtd7
        std::string message;
    };
    const Case cases[] = {
        {"backup shorter than 512 KiB", "B1221P20", 0x80000, 0x20000,
         "/dev/mtd7 holds 0x20000 bytes, less than the environment size 0x80000; nothing erased"},
        {"main shorter than 512 KiB", "B1221P20", 0x60000, 0x80000,
         "/dev/mtd2 holds 0x60000 bytes, less than the environment size 0x80000; nothing erased"},
        {"main shorter than 128 KiB", "B1222P15", 0x1000, 0x20000,
         "/dev/mtd2 holds 0x1000 bytes, less than the environment size 0x20000; nothing erased"},
        {"no main copy", "B1222P15", 0, 0x20000, "Failed to open /dev/mtd2"},
        {"no backup copy", "B1222P15", 0x80000, 0, "Failed to open /dev/mtd7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        std::string env, bak;
        if (c.envPartition != 0) {
            // 0x80000 and 0x60000 are whole erase blocks and become simulated NAND; 0x1000 is not
            // and takes the other branch.
            if (c.envPartition % kEraseSize == 0) {
                Resize(sim, 2, c.envPartition);
                env = Noise(c.envPartition, 3);
                Fill(sim, "/dev/mtd2", env);
            } else {
                // Smaller than one erase block: a plain file stands in, and its
                // size comes from the file.
                RemoveDevice(sim, 2);
                env = Noise(c.envPartition, 3);
                sim.Write("/dev/mtd2", env);
            }
        } else {
            RemoveDevice(sim, 2);
        }
        if (c.backupPartition != 0) {
            // The backup sizes in the table are whole erase blocks, so no plain file is needed
            // here.
            Resize(sim, 7, c.backupPartition);
            bak = Noise(c.backupPartition, 4);
            Fill(sim, "/dev/mtd7", bak);
        } else {
            RemoveDevice(sim, 7);
        }

        RunResult r = Drive(sim, {"refresh", c.pub});
        EXPECT_NE(0, r.status);
        EXPECT_TRUE(Printed(r, "result=-1")) << r.out;
        EXPECT_TRUE(Printed(r, c.message)) << r.out;
        EXPECT_NE(std::string::npos, sim.Log().find(c.message));
        if (c.envPartition != 0) {
            // The plain file is read directly, the way it was written; the NAND goes through the
            // driver.
            EXPECT_TRUE(env == (c.envPartition % kEraseSize == 0 ? Contents(sim, "/dev/mtd2")
                                                                 : sim.Read("/dev/mtd2")));
        }
        if (c.backupPartition != 0) {
            EXPECT_TRUE(bak == Contents(sim, "/dev/mtd7"));
        }
    }
}

TEST_F(EnvRewrite, FailedEraseOfTheBackupIsReportedWithItsRecord) {
    // Block 0 of /dev/mtd7 is bad, so its erase fails. The backup is not filled, because the
    // driver's "put" would erase it and fail as well; it stays blank, which the refresh takes as a
    // copy to restore.
    Sim sim({"--bad-blocks", "7:0"});
    const std::string env = Noise(0x80000, 5);
    Fill(sim, "/dev/mtd2", env);
    RunResult r = Drive(sim, {"refresh", "B1222P15"});
    EXPECT_EQ(1, r.status);
    // The record shows start and length of the erase: offset 0 and one block of 0x20000 bytes, the
    // environment size of B1222P15.
    EXPECT_TRUE(Printed(r, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1"))
        << r.out;
    EXPECT_TRUE(Printed(r, "result=-1")) << r.out;
    // The erased backup goes first, from the main copy, which is never erased.
    EXPECT_TRUE(Printed(r, "/dev/mtd7 reads erased: restored from /dev/mtd2")) << r.out;
    EXPECT_FALSE(Printed(r, "/dev/mtd2 written back as it was")) << r.out;
    EXPECT_TRUE(env == Contents(sim, "/dev/mtd2"));
}

// A failure once a copy has been erased: the copies are written back from
// their buffers, old CRC word included, the failing one first, and the first
// error is the result. The main copy is rewritten before the backup is
// erased. A backup that cannot be written at all stays erased, and then the
// rewritten main copy, the only valid one, is left as it is.
TEST_F(EnvRewrite, FailureAfterTheEraseWritesTheErasedCopiesBack) {
    // kOld means every byte as before, the CRC word included; kRefreshed means a new CRC word and
    // nothing else changed; kErased means 0xFF throughout.
    enum State { kOld, kRefreshed, kErased };
    struct Case {
        const char* name;
        const char* faults;
        int result;
        State env;
        State bak;
        std::vector<std::string> messages;
        // The default lets a row leave this list out.
        std::vector<std::string> absent = {};  // messages that must not appear
    };
    // A count of 1 hits the first matching request and lets later ones through, so the write-back
    // after it succeeds; "*" hits each one, so the write-back fails too. In the first row the
    // backup has not been erased yet when the main write fails, hence no write-back message for
    // it. The short write is carried on from where it stopped and gives result 0.
    const Case cases[] = {
        {"main copy's write fails",
         "write /dev/mtd2 1\n",
         -1,
         kOld,
         kOld,
         {"Failed to wirte env", "/dev/mtd2 written back as it was"},
         {"/dev/mtd7 written back as it was"}},
        {"backup's write fails after the main copy was written",
         "write /dev/mtd7 1\n",
         -1,
         kOld,
         kOld,
         {"Failed to wirte bakenv", "/dev/mtd2 written back as it was",
          "/dev/mtd7 written back as it was"}},
        {"main copy's erase fails",
         "erase /dev/mtd2 1\n",
         -1,
         kOld,
         kOld,
         {"Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1",
          "/dev/mtd2 written back as it was"}},
        {"backup's erase fails",
         "erase /dev/mtd7 1\n",
         -1,
         kOld,
         kOld,
         {"BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1",
          "/dev/mtd2 written back as it was", "/dev/mtd7 written back as it was"}},
        {"backup can never be written",
         "write /dev/mtd7 *\n",
         -1,
         kRefreshed,
         kErased,
         {"Failed to wirte bakenv", "Failed to write back /dev/mtd7"},
         {"/dev/mtd2 written back as it was"}},
        {"short write is completed", "write-short /dev/mtd2 1\n", 0, kRefreshed, kRefreshed, {}},
        {"backup unreadable: nothing erased",
         "read /dev/mtd7 1\n",
         -1,
         kOld,
         kOld,
         {"BakEnv Failed to read flash"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        const std::string env = Noise(0x80000, 6);
        const std::string bak = Noise(0x20000, 7);
        Fill(sim, "/dev/mtd2", env);
        Fill(sim, "/dev/mtd7", bak);
        // Set after the filling, because Fill erases, writes and reads the same devices and would
        // use up a fault that counts just once.
        sim.Write("/var/sim/faults", c.faults);

        RunResult r = Drive(sim, {"refresh", "B1222P15"});
        EXPECT_TRUE(Printed(r, "result=" + std::to_string(c.result))) << r.out;
        // The driver turns a result other than 0 into exit status 1, so -1 is seen as such only in
        // the printed line.
        EXPECT_EQ(c.result == 0 ? 0 : 1, r.status);
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(Printed(r, m)) << m << "\n" << r.out;
        }
        for (const std::string& m : c.absent) {
            EXPECT_FALSE(Printed(r, m)) << m << "\n" << r.out;
        }
        // Emptied before the contents are read, so that no fault disturbs the check itself.
        sim.Write("/var/sim/faults", "");
        const std::pair<const char*, std::pair<const std::string*, State>> copies[] = {
            {"/dev/mtd2", {&env, c.env}}, {"/dev/mtd7", {&bak, c.bak}}};
        for (const auto& [dev, want] : copies) {
            const std::string now = Contents(sim, dev);
            const std::string& before = *want.first;
            switch (want.second) {
                case kOld:
                    EXPECT_TRUE(now == before) << dev << " changed";
                    break;
                case kRefreshed:
                    // The size is the small one because the run uses B1222P15; the main copy's
                    // bytes from 0x20000 to 0x80000 are compared as unchanged.
                    ExpectRewritten(before, now, kEnvSmall);
                    break;
                case kErased:
                    // The backup is exactly one erase block here, so a completed erase without a
                    // write leaves the whole partition at 0xFF.
                    EXPECT_TRUE(now == std::string(before.size(), '\xFF')) << dev;
                    break;
            }
        }
    }
}

}  // namespace
