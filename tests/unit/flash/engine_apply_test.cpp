// The apply engine on a simulated recorder: real writer, real relaunch, the
// flash tools and the package's updater replaced by recording tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine_recorder.h"
#include "flash/engine.h"
#include "plan_and_apply.h"
#include "platform/runstop.h"

namespace {
using enginetest::Package;
using enginetest::Recorder;
using namespace enginetest;

// The path as the device sees it. Recorder::Path turns it into the real file under the recorder
// root, while the journal lines show this short form.
const std::string kPkg = "/tmp/Program.bin";

// The count is the number of table entries, not of members with data. The default of 11 reaches
// index 10, the customization's entry on board 0; a smaller count puts later members outside the
// table.
Package BoardZeroPackage(std::uint32_t count = 11) {
    return Package(count, {{kIdxUboot, "u-boot.bin", "UBOOT-IMAGE"},
                           {kIdxConfig, "config.img", "CFG"},
                           {kIdxKernel, "uImage.bin", "KERNEL-IMAGE-DATA"},
                           {kIdxProgram, "program.img", "PROGRAM-FILESYSTEM-IMAGE"},
                           {kIdxWeb, "activex.img", "WEB-CONTENT"}});
}

// The expected journal line for erasing one partition. The comparison is on whole strings, so
// spacing and argument order matter.
std::string Erase(const std::string& dev) {
    return "/tmp/busybox flash_eraseall " + dev;
}

// Offset and length come from the member's own table entry, because the writer reads its image
// straight out of the package file instead of from an unpacked copy.
std::string NandWrite(Package& pkg, std::uint32_t index, const std::string& dev,
                      const std::string& flag = "-p", const std::string& src = kPkg) {
    const PackageMember& m = pkg.At(index);
    return "/usr/sbin/nandwrite " + flag + " " + dev + " -g " + Decimal(m.FileOffset) + " -l " +
           Decimal(m.FileLength) + " -m " + src;
}

// A recording tool notes its call and then the content of the progress file at that moment. An
// empty value means that no progress had been reported yet.
std::string At(const std::string& progress) {
    return "progress " + progress;
}

// Each test starts on a fresh recorder with board 0. Tests that loop over cases reset the recorder
// themselves, since SetUp runs once per test.
class EngineTest : public RecorderTest {
  protected:
    void SetUp() override { Recorder::Reset(); }

    // Runs one job on `pkg` saved at `where` (a recorder path).
    int Apply(Package& pkg, std::uint32_t type, const std::string& where = kPkg,
              const char* name = "Program.bin") {
        pkg.Save(Recorder::Path(where));
        // The job is rebuilt on every call, so a test may apply several times. request_ and crc_
        // are not rebuilt: a force flag or a CRC set for one case stays until the test changes it.
        job_ = UpdateJob{};
        job_.Request = &request_;
        job_.Type = type;
        std::snprintf(job_.TypeName, sizeof job_.TypeName, "%s", name);
        std::snprintf(job_.PackagePath, sizeof job_.PackagePath, "%s",
                      Recorder::Path(where).c_str());
        job_.Table = pkg.Table();
        // By default the job carries the package's true CRC; a value in crc_ takes its place.
        job_.ExpectedCrc = crc_.has_value() ? *crc_ : pkg.Crc();
        // Filled with a nonzero pattern, so that a later check for LinkMade 0 proves the engine
        // cleared the field and did not just find it zero.
        std::memset(&record_, 0xA5, sizeof record_);
        return PlanAndApply(&job_, &record_);
    }

    // Same run as Apply, with the console output collected so that a test can tell console
    // messages from those that go to the log alone.
    int ApplyCapturing(Package& pkg, std::uint32_t type, std::string* console) {
        return testkit::Captured(console, [&] { return Apply(pkg, type); });
    }

    UpdateRequest request_{};
    UpdateJob job_{};
    PackageLinkRecord record_{};
    // Empty means that the correct CRC is used.
    std::optional<std::uint32_t> crc_;
};

TEST_F(EngineTest, KernelThenProgramWithProgressBetweenAndSlaveMilestones) {
    Package pkg = BoardZeroPackage();
    std::string console;
    ASSERT_EQ(ApplyCapturing(pkg, IMAGE_UIMAGE | IMAGE_PROGRAM, &console), 0);

    // Each command is followed by the progress shown while it ran. The kernel is erased and
    // written before any report, and the program starts once the kernel has brought the progress
    // to 60.
    std::vector<std::string> expected = {
        Erase("/dev/mtd4"), At(""),   NandWrite(pkg, kIdxKernel, "/dev/mtd4"),  At(""),
        Erase("/dev/mtd5"), At("60"), NandWrite(pkg, kIdxProgram, "/dev/mtd5"), At("60"),
    };
    EXPECT_EQ(Recorder::FlashCalls(), expected);
    EXPECT_EQ(Recorder::Progress(), "95");  // 65, 70, 80, 85, then the slave step's 90, 95
    EXPECT_EQ(UPDATE_GetWatchState().Progress, 95);
    // Every jffs2 collector is stopped before the first erase.
    const std::vector<std::string> journal = Recorder::Journal();
    const auto firstErase = std::find(journal.begin(), journal.end(), Erase("/dev/mtd4"));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    auto isStop = [](const std::string& l) {
        return l.rfind("/bin/killall -9 jffs2_gcd_mtd", 0) == 0;
    };
    const auto stopsBefore = std::count_if(journal.begin(), firstErase, isStop);
    EXPECT_GT(stopsBefore, 0);
    // The total equals the count before the first erase, so no collector is stopped after it.
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), isStop), stopsBefore);
    EXPECT_EQ(record_.LinkMade, 0);

    // The lengths are those of the member texts: "KERNEL-IMAGE-DATA" has 17 characters and
    // "PROGRAM-FILESYSTEM-IMAGE" has 24.
    std::string kernelRead = "read FileName:uImage.bin, FileLength:17, FileOffset: " +
                             Decimal(pkg.At(kIdxKernel).FileOffset) + ", FlashOffset:0";
    std::string programRead = "read FileName:program.img, FileLength:24, FileOffset: " +
                              Decimal(pkg.At(kIdxProgram).FileOffset) + ", FlashOffset:0";
    EXPECT_TRUE(Recorder::Logged(kernelRead));
    EXPECT_TRUE(Recorder::Logged(programRead));
    EXPECT_NE(console.find(kernelRead), std::string::npos);  // the kernel's goes to the console
    EXPECT_EQ(console.find(programRead), std::string::npos);
    EXPECT_NE(console.find("update uImage......"), std::string::npos);
    EXPECT_NE(console.find("update program......"), std::string::npos);
}

TEST_F(EngineTest, NorBoardCopiesEachMemberToItsFlashOffset) {
    // Board 3: NOR with a slave board; the kernel row and the slave kernel
    // row both run for the kernel bit.
    Recorder::Reset(3);
    // The last value of each member is its flash offset. The program is in the package but its bit
    // is not in the job, so no copy of it is expected.
    Package pkg(14, {{kIdxKernel, "uImage.bin", "KERNEL", 0x270000},
                     {kIdxProgram, "program.img", "PROGRAM", 0x570000},
                     {12, "uImage_slave", "SLAVE-KERNEL", 0x1700000}});
    ASSERT_EQ(Apply(pkg, IMAGE_UIMAGE), 0);
    // On this board all images go to the one device /dev/mtd0, and -o selects the place in it,
    // where a NAND board has a device per image. No separate erase command is expected.
    auto copy = [&](std::uint32_t index) {
        const PackageMember& m = pkg.At(index);
        return "/tmp/busybox flashcp -g " + Decimal(m.FileOffset) + " -l " + Decimal(m.FileLength) +
               " -o " + Decimal(m.FlashOffset) + " /tmp/Program.bin /dev/mtd0";
    };
    // The slave kernel is copied in a later step than the kernel, after the milestones of the main
    // images, hence progress 85.
    std::vector<std::string> expected = {copy(kIdxKernel), At(""), copy(12), At("85")};
    EXPECT_EQ(Recorder::FlashCalls(), expected);
}

// Most rows end the job at once, which shows in a progress below 95. Web content and configuration
// let the job run on to 95, but their status is still the result.
TEST_F(EngineTest, FailingWritesEndTheJobOrNotAsTheirRowSays) {
    struct Case {
        const char* what;
        std::uint32_t board;
        std::uint32_t type;
        const char* busyboxStatuses;  // the erase steps of the writer, in order
        int result;
        const char* failureMessage;  // file only; nullptr: none
        std::vector<std::string> devicesWritten;
        const char* progress;
    };
    // A plain line in the status list serves one call, and a line with a star serves every call
    // from there on. "0\n*7\n" therefore lets the kernel erase pass and fails every program erase.
    const std::vector<Case> cases = {
        // Each erase is an attempt of the write: it fails the job when all ten fail.
        {"kernel erase fails", 0, 0x003, "*7\n", 7, "update uImage failed.", {}, ""},
        {"program erase fails",
         0,
         0x003,
         "0\n*7\n",
         7,
         "update program failed.",
         {"/dev/mtd4"},
         "60"},
        // The boot loader is still written; the job fails all the same, so
        // the run never succeeds with the web content partition erased.
        {"web fails, boot loader still written",
         0,
         0x024,
         "7\n7\n7\n7\n7\n7\n7\n7\n7\n7\n0\n",
         7,
         nullptr,
         {"/dev/mtd1"},
         "95"},
        {"boot loader fails", 0, 0x004, "*9\n", 9, "update uboot failed.", {}, "80"},
        {"tv configuration fails", 6, 0x800, "*3\n", 3, "update tvconfig failed.", {}, "65"},
        // Erased once, not retried; the job goes on and fails.
        {"configuration erase fails", 0, 0x008, "4\n", 4, nullptr, {}, "95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Reset(c.board);
        Recorder::Queue("busybox", c.busyboxStatuses);
        // One package serves all cases, so only board, type and statuses differ. Member 14 is the
        // TV configuration, which only the board 6 case asks for.
        Package pkg(15, {{kIdxUboot, "u-boot.bin", "UBOOT"},
                         {kIdxConfig, "config.img", "CFG"},
                         {kIdxKernel, "uImage.bin", "KERNEL"},
                         {kIdxProgram, "program.img", "PROGRAM"},
                         {kIdxWeb, "activex.img", "WEB"},
                         {14, "tvconfig.img", "TV"}});
        std::string console;
        EXPECT_EQ(ApplyCapturing(pkg, c.type, &console), c.result);

        std::vector<std::string> written;
        for (const std::string& l : Recorder::Journal()) {
            // The prefix is 23 characters long, so the device name runs from position 23 to the
            // next space.
            if (l.rfind("/usr/sbin/nandwrite -p ", 0) == 0) {
                written.push_back(l.substr(23, l.find(' ', 23) - 23));
            }
        }
        // An erase that never succeeds must not be followed by a write to that device, so only the
        // other devices appear here.
        EXPECT_EQ(written, c.devicesWritten);
        if (c.failureMessage != nullptr) {
            EXPECT_TRUE(Recorder::Logged(c.failureMessage));
            // The failure message goes to the log file and must not reach the console.
            EXPECT_EQ(console.find(c.failureMessage), std::string::npos);
        }
        EXPECT_EQ(Recorder::Progress(), c.progress);
    }
}

// A stop signal held back during the writes ends the job before the next
// image the job asks for, also when the package has none of that image: the
// message names every image the job would still have written.
TEST_F(EngineTest, StopBeforeAnAbsentImageNamesTheImagesLeftOld) {
    // The job below asks for kernel and program, but the package holds only the program. The stop
    // already applies at the kernel, and the message names the program alone.
    Package pkg(15, {{kIdxProgram, "program.img", "PROGRAM"}});
    // The body runs in a child process, so the held-back signal and the exit do not touch the
    // other tests. The expected result is 128 + 15 = 143, the usual shell value for a process
    // ended by SIGTERM. The details go to stderr, which the test library shows on a mismatch.
    EXPECT_EXIT(
        {
            plat::DeferStopSignals();
            std::raise(SIGTERM);
            const int r = Apply(pkg, IMAGE_UIMAGE | IMAGE_PROGRAM);
            const bool named = Recorder::Logged(
                "SIGTERM received: the update stops before the next erase; left old: program.");
            std::fprintf(stderr, "result %d, named %d, flash calls %zu\n", r, named,
                         Recorder::FlashCalls().size());
            std::exit(r == 128 + SIGTERM && named && Recorder::FlashCalls().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(EngineTest, PackageCrcIsCheckedUnlessForced) {
    struct Case {
        std::uint16_t force;
        bool goodCrc;
        int result;
    };
    // A wrong CRC gives -4 without force; with the force flag the same package is written.
    for (const Case& c : std::vector<Case>{{0, true, 0}, {0, false, -4}, {1, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "force " << c.force << " good " << c.goodCrc);
        Recorder::Reset();
        request_.ForceFlag = c.force;
        Package pkg = BoardZeroPackage();
        // Flipping the lowest bit gives a value that is certain to differ from the true CRC.
        crc_ = c.goodCrc ? pkg.Crc() : pkg.Crc() ^ 1u;
        std::string console;
        EXPECT_EQ(ApplyCapturing(pkg, IMAGE_UIMAGE, &console), c.result);
        bool refused = c.result == -4;
        // The job asks for the kernel only, so an accepted package means exactly one write and a
        // refused one means none.
        EXPECT_EQ(Recorder::CountCalls("/usr/sbin/nandwrite"), refused ? 0 : 1);
        EXPECT_EQ(console.find("update check crc failed.") != std::string::npos, refused);
        // A refused package is removed with the run's files.
        EXPECT_EQ(access(Recorder::Path(kPkg).c_str(), F_OK) == 0, !refused);
    }
}

TEST_F(EngineTest, MembersOutsideTheTableOrWithoutDataAreNotWritten) {
    struct Case {
        const char* what;
        std::uint32_t count;
        bool emptyProgram;
        std::uint32_t type;
    };
    // The program is member 4, so a count of 4 leaves it just outside and a count of 5 just
    // inside. The updater is member 8, beyond a count of 5, so type 0x043 launches nothing and
    // this stage writes the images.
    const std::vector<Case> cases = {
        {"program index beyond the count", 4, false, 0x003},
        {"program of length 0", 11, true, 0x003},
        {"updater index beyond the count: no launch", 5, false, 0x043},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Reset();
        Package pkg = BoardZeroPackage(c.count);
        if (c.emptyProgram) {
            // The table entry stays in place and only its length is 0, which counts as having no
            // such image.
            pkg.At(kIdxProgram).FileLength = 0;
        }
        // A missing image is skipped and is no failure: the kernel is still written and the
        // progress still reaches 95.
        EXPECT_EQ(Apply(pkg, c.type), 0);
        EXPECT_EQ(Recorder::CountCalls(Erase("/dev/mtd4")), 1);
        // Only the third case expects a program erase: 5 > 4 and the length is not 0.
        EXPECT_EQ(Recorder::CountCalls(Erase("/dev/mtd5")),
                  c.count > kIdxProgram && !c.emptyProgram ? 1 : 0);
        EXPECT_EQ(Recorder::CountCalls("/tmp/busybox update"), 0);
        EXPECT_EQ(Recorder::Progress(), "95");
    }
}

TEST_F(EngineTest, CustomizationUnpackedExceptWithBootLoader) {
    // 0x001 is the kernel alone, 0x005 adds the boot loader bit that keeps the archive from being
    // unpacked.
    for (std::uint32_t type : {0x001u, 0x005u}) {
        SCOPED_TRACE(type);
        Recorder::Reset();
        Package pkg(11, {{kIdxKernel, "uImage.bin", "KERNEL"},
                         {kIdxUboot, "u-boot.bin", "UBOOT"},
                         {kIdxCustom, "custom.zip", "PK-CUSTOM-ARCHIVE"}});
        Apply(pkg, type);
        // The length is logged in both cases, so the member is found even when it is not unpacked.
        // "PK-CUSTOM-ARCHIVE" has 17 characters.
        EXPECT_TRUE(Recorder::Logged("customization length: 17."));
        bool unpacked = (type & IMAGE_UBOOT) == 0;
        EXPECT_EQ(access(Recorder::Path("/tmp/custom.zip").c_str(), F_OK) == 0, unpacked);
        if (unpacked) {
            EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/custom.zip")), "PK-CUSTOM-ARCHIVE");
        }
        // The kernel is written either way; the customization does not decide that.
        EXPECT_EQ(Recorder::CountCalls(Erase("/dev/mtd4")), 1);
    }
}

TEST_F(EngineTest, TypesWithoutMainImagesKeepTheGarbageCollectors) {
    // 0x080 writes nothing; 0x800 writes the TV configuration of board 6.
    Recorder::Reset(0);
    Package oem = BoardZeroPackage();
    EXPECT_EQ(Apply(oem, IMAGE_OEM), 0);
    EXPECT_TRUE(Recorder::FlashCalls().empty());
    EXPECT_EQ(Recorder::CountCalls("/bin/killall"), 0);
    EXPECT_EQ(Recorder::Progress(), "95");

    Recorder::Reset(6);
    // The kernel is in the package but not in the job, so neither an erase nor a write of it may
    // appear below.
    Package tv(15, {{kIdxKernel, "uImage.bin", "KERNEL"}, {14, "tvconfig.img", "TV-CONFIG"}});
    EXPECT_EQ(Apply(tv, IMAGE_TVCONFIG), 0);
    std::vector<std::string> expected = {Erase("/dev/mtd9"), At("65"),
                                         NandWrite(tv, 14, "/dev/mtd9"), At("65")};
    EXPECT_EQ(Recorder::FlashCalls(), expected);
    EXPECT_EQ(Recorder::CountCalls("/bin/killall"), 0);
}

TEST_F(EngineTest, ConfigurationRemountFollowsTheRootFileSystem) {
    struct Case {
        const char* cmdline;
        const char* mount;  // nullptr: "remount nothing"
        bool erased;
    };
    // A yaffs2 root gives a yaffs2 remount; jffs2 and squashfs both give jffs2. A RAM disk root
    // leads to neither remount nor erase.
    const std::vector<Case> cases = {
        {"root=/dev/mtdblock5 rootfstype=yaffs2", "yaffs2", true},
        {"root=/dev/mtdblock5 rootfstype=jffs2", "jffs2", true},
        {"root=/dev/mtdblock5 rootfstype=squashfs", "jffs2", true},
        {"root=/dev/ram0", nullptr, false},  // the writer empties /var/runtime instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        Recorder::Reset(0, c.cmdline);
        Recorder::Write("/var/runtime/keep.cfg", "x");
        Package pkg = BoardZeroPackage();
        EXPECT_EQ(Apply(pkg, IMAGE_CONFIG), 0);
        std::vector<std::string> expected;
        if (c.mount != nullptr) {
            // The partition is made read-only before the erase. In the other order the mounted
            // file system could still write into blocks that are being erased.
            expected.push_back(std::string("/bin/mount -o remount,ro -t ") + c.mount +
                               " /dev/mtdblock3 /var/runtime");
        }
        if (c.erased) {
            expected.push_back(Erase("/dev/mtd3"));
            expected.push_back(At("85"));  // after the image rows, before the slave step
        }
        EXPECT_EQ(Recorder::FlashCalls(), expected);  // never a writer
        EXPECT_EQ(Recorder::Logged("remount nothing"), c.mount == nullptr);
        EXPECT_TRUE(Recorder::Logged("loading config...."));
    }
}

TEST_F(EngineTest, FlashAppletsProvidedWhenMissing) {
    struct stat st;
    // An executable /tmp/update is linked.
    std::remove(Recorder::Path("/tmp/busybox").c_str());
    // The recording tool stands in for an update program, so the engine can still run the linked
    // file as its flash tool.
    PutFile(Recorder::Path("/tmp/update"), kRecordingTool, 0755);
    Package pkg = BoardZeroPackage();
    EXPECT_EQ(Apply(pkg, IMAGE_OEM), 0);
    // readlink adds no terminating zero. The buffer starts zeroed and one byte is held back, so
    // the result is always a proper string.
    char target[512] = {};
    ASSERT_GT(readlink(Recorder::Path("/tmp/busybox").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), Recorder::Path("/tmp/update"));

    // Otherwise the running executable is copied.
    Recorder::Reset();
    std::remove(Recorder::Path("/tmp/busybox").c_str());
    EXPECT_EQ(Apply(pkg, IMAGE_OEM), 0);
    // lstat looks at the entry itself. stat would follow a link and report a regular file even
    // where no copy was made.
    ASSERT_EQ(lstat(Recorder::Path("/tmp/busybox").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The engine runs inside this test program, so the running executable is the test binary.
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/busybox")), ReadFileIfAny("/proc/self/exe"));

    // A non-executable file in the way is removed for the link.
    Recorder::Reset();
    PutFile(Recorder::Path("/tmp/busybox"), "not a program", 0644);
    PutFile(Recorder::Path("/tmp/update"), kRecordingTool, 0755);
    EXPECT_EQ(Apply(pkg, IMAGE_OEM), 0);
    ASSERT_GT(readlink(Recorder::Path("/tmp/busybox").c_str(), target, sizeof target - 1), 0);
}

// Programs at /tmp/busybox or /tmp/update that another user could have left
// or can still change are never run as the flash applets: the running
// executable is copied in their place, into a file of its own.
TEST_F(EngineTest, FlashAppletsFromOthersAreReplaced) {
    // Only root may give a file to another user, and without that the cases cannot be set up.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files to another user";
    }
    struct Case {
        const char* what;
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    // Owner and mode are tested separately: two files have another owner with the harmless mode
    // 0755, the other two belong to root but can be written by others or by the group.
    const Case cases[] = {
        {"busybox of another user", "/tmp/busybox", 65534, 0755},
        {"busybox writable by others", "/tmp/busybox", 0, 0757},
        {"update of another user", "/tmp/update", 65534, 0755},
        {"update writable by the group", "/tmp/update", 0, 0775},
    };
    Package pkg = BoardZeroPackage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Reset();
        // The reset puts a usable tool here. It has to go first, or the cases about /tmp/update
        // would never get as far as that file.
        std::remove(Recorder::Path("/tmp/busybox").c_str());
        std::string planted = Recorder::Path(c.name);
        PutFile(planted, kRecordingTool, 0755);
        ASSERT_EQ(chown(planted.c_str(), c.owner, 0), 0);
        // chmod sets the mode exactly, while the umask could take the write bits away when a file
        // is created.
        ASSERT_EQ(chmod(planted.c_str(), c.mode), 0);
        EXPECT_EQ(Apply(pkg, IMAGE_OEM), 0);
        struct stat st {};
        ASSERT_EQ(lstat(Recorder::Path("/tmp/busybox").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // 022 covers the write bits of group and others; the copy must have neither.
        EXPECT_EQ(st.st_mode & 022, 0u);
        EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/busybox")), ReadFileIfAny("/proc/self/exe"));
        // Removed so that it is no candidate in a later case.
        std::remove(Recorder::Path("/tmp/update").c_str());
    }
}

TEST_F(EngineTest, FlashAppletsAlreadyInPlaceAreKept) {
    struct stat before, after;
    ASSERT_EQ(lstat(Recorder::Path("/tmp/busybox").c_str(), &before), 0);
    // A usable /tmp/update is offered as well, to show that a busybox already in place is
    // preferred to it.
    PutFile(Recorder::Path("/tmp/update"), "#!/bin/sh\nexit 0\n", 0755);
    Package pkg = BoardZeroPackage();
    EXPECT_EQ(Apply(pkg, IMAGE_OEM), 0);
    ASSERT_EQ(lstat(Recorder::Path("/tmp/busybox").c_str(), &after), 0);
    // Same inode number and, below, the same content: the file was neither replaced nor turned
    // into a link.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/busybox")), kRecordingTool);
}

// The running executable's path is read into 64 characters: a path of 63
// fits, one of 64 is refused. The test runs itself from such a path.
TEST_F(EngineTest, ExecutablePathOfSixtyFourCharactersIsRefused) {
    Package pkg = BoardZeroPackage();
    // The variable is set only in the child started further down. The child takes this branch and
    // returns, so it starts no further copies of itself.
    if (const char* expect = std::getenv("ENGINE_LINK_EXPECT"); expect != nullptr) {
        // With no busybox and no /tmp/update the engine has to copy itself, and for that it must
        // read the path of its own executable.
        std::remove(Recorder::Path("/tmp/busybox").c_str());
        bool refused = std::string(expect) == "refused";
        EXPECT_EQ(Apply(pkg, IMAGE_OEM), refused ? -1 : 0);
        bool logged = false;
        for (const std::string& m : Recorder::LogMessages()) {
            logged = logged || m.rfind("read update link failed, error: ", 0) == 0;
        }
        EXPECT_EQ(logged, refused);
        EXPECT_EQ(access(Recorder::Path("/tmp/busybox").c_str(), F_OK) == 0, !refused);
        return;
    }
    const std::string madeDir = testkit::TempDir("englink");
    const char* dir = madeDir.c_str();
    // The shorter path has 63 characters. A directory of at most 61 plus the slash leaves room for
    // at least one 'x'; a longer one would leave an empty file name or make the unsigned
    // subtraction below wrap around.
    ASSERT_LT(madeDir.size(), 62u) << "a shorter TMPDIR is needed for this test";
    std::string self = ReadFileIfAny("/proc/self/exe");
    for (std::size_t length : {63u, 64u}) {
        SCOPED_TRACE(length);
        std::string exe = std::string(dir) + "/";
        // The file name is padded so that the whole path has exactly the wanted length.
        exe += std::string(length - exe.size(), 'x');
        ASSERT_EQ(exe.size(), length);
        PutFile(exe, self, 0755);
        // The assignment in front of the command sets the variable for the child alone, and the
        // filter limits the child to this test.
        std::string cmd = std::string("ENGINE_LINK_EXPECT=") +
                          (length < 64 ? "accepted" : "refused") + " " + plat::ShellQuote(exe) +
                          " --gtest_filter=EngineTest.ExecutablePathOfSixtyFourCharactersIsRefused"
                          " >/dev/null 2>&1";
        // The test program exits with 0 only if its checks passed, so this line carries the
        // child's verdict back.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // What the child left on the shared recorder: its own copy, or nothing.
        bool copied = access(Recorder::Path("/tmp/busybox").c_str(), F_OK) == 0;
        EXPECT_EQ(copied, length < 64);
        if (copied) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print two whole executables on a
            // mismatch.
            EXPECT_TRUE(ReadFileIfAny(Recorder::Path("/tmp/busybox")) == self);
        }
        std::remove(exe.c_str());
    }
    // rmdir removes only an empty directory, which is why each copy is deleted at the end of its
    // round.
    rmdir(dir);
}

// The package's updater: records its call and the progress, then removes the
// package as a second stage's clean-up does.
const char kUpdater[] =
    "#!/bin/sh\n"
    ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
    "standin_call \"$0\" \"$@\"\n"
    "printf 'progress\\t%s\\n' \"$(cat \"$UPDATE_DEVICE_ROOT/tmp/update_rate.log\")\" >> "
    "\"$UPDATE_DEVICE_ROOT/var/log/devsim.journal\"\n"
    "rm -f \"$UPDATE_DEVICE_ROOT/tmp/Program.bin\"\n"
    "exit \"$STANDIN_STATUS\"\n";

// The updater member is the script above, so a launch can be followed in the journal without a
// real second stage.
Package TwoStagePackage() {
    return Package(11,
                   {{kIdxProgram, "program.img", "PROGRAM"}, {kIdxUpdater, "update", kUpdater}});
}

TEST_F(EngineTest, FirstStageLaunchesThePackagesUpdater) {
    struct Case {
        std::uint16_t force;
        std::uint32_t type;
        const char* name;
        const char* words;
        const char* para;
        int status;
    };
    // Every type contains 0x040, the bit that asks for the launch. The force flag adds -f, and the
    // package name decides between "program" and "all". The logged parameters have two spaces
    // where the command line has one.
    const std::vector<Case> cases = {
        {0, 0x042, "Program.bin", "program -w", "program  -w", 0},
        {1, 0x042, "Program.bin", "program -f -w", "program  -f -w", 0},
        {0, 0x0e3, "All.bin", "all -w", "all  -w", 0},
        {0, 0x042, "Program.bin", "program -w", "program  -w", 6},  // a failed second stage
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        Recorder::Reset();
        request_.ForceFlag = c.force;
        // The launched script leaves with this status, and the job must return the same value: 6
        // in the last case.
        Recorder::Queue("busybox", std::to_string(c.status) + "\n");
        Package pkg = TwoStagePackage();
        EXPECT_EQ(Apply(pkg, c.type, kPkg, c.name), c.status);

        std::vector<std::string> expected = {
            std::string("/tmp/busybox update -local /tmp/ ") + c.words + " -loop", At("20")};
        EXPECT_EQ(Recorder::FlashCalls(), expected);  // no image written by this stage
        // The package's updater has taken the place of the recording tool that the reset put at
        // this path.
        EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/busybox")), kUpdater);
        EXPECT_EQ(record_.LinkMade, 1);
        // The directory part keeps its trailing slash, so the recorded path holds two slashes in a
        // row. That names the same file, but the strings must match as they are.
        EXPECT_EQ(std::string(record_.LinkPath), Recorder::Path("/tmp/") + "/ln" + c.name);
        EXPECT_EQ(std::string(record_.TargetPath), Recorder::Path("/tmp/") + "/Program.bin");
        // The link still holds the package the second stage removed.
        EXPECT_EQ(ReadFileIfAny(record_.LinkPath), pkg.Bytes());
        EXPECT_TRUE(Recorder::Logged(std::string("after encode, szUpdatePara: ") + c.para));
    }
}

TEST_F(EngineTest, FirstStageCopiesAPackageOffRamToTmp) {
    // The relocation applies only to a package that is not on a RAM file system, so on such a root
    // there would be nothing to observe.
    if (OnRamFs(Recorder::Path("/mnt"))) {
        GTEST_SKIP() << "the recorder root lies on a RAM file system";
    }
    Package pkg = TwoStagePackage();
    EXPECT_EQ(Apply(pkg, 0x042, "/mnt/Program.bin"), 0);
    EXPECT_TRUE(Recorder::Logged("update relocate " + Recorder::Path("/mnt/Program.bin") + " -> " +
                                 Recorder::Path("/tmp/Program.bin")));
    // After the relocation the directory is given as /tmp without the trailing slash that the
    // package path yields in the test above.
    std::vector<std::string> expected = {"/tmp/busybox update -local /tmp program -w -loop",
                                         At("20")};
    EXPECT_EQ(Recorder::FlashCalls(), expected);
    EXPECT_EQ(std::string(record_.LinkPath), Recorder::Path("/tmp/lnProgram.bin"));
    // The script removed the copy in /tmp, yet the link still holds the package. The original
    // under /mnt is left untouched, as the next check shows.
    EXPECT_EQ(ReadFileIfAny(record_.LinkPath), pkg.Bytes());
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/mnt/Program.bin")), pkg.Bytes());
}

TEST_F(EngineTest, FirstStageLeavesAnExistingLinkAlone) {
    PutFile(Recorder::Path("/tmp/lnProgram.bin"), "older");
    Package pkg = TwoStagePackage();
    EXPECT_EQ(Apply(pkg, 0x042), 0);
    // LinkMade stays 0 because the file was there before this run. That is no error, and the
    // updater is still launched.
    EXPECT_EQ(record_.LinkMade, 0);
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/lnProgram.bin")), "older");
    EXPECT_EQ(Recorder::CountCalls("/tmp/busybox update"), 1);
}

TEST_F(EngineTest, UpdaterWithoutDataMeansTheEngineWritesItself) {
    Package pkg = TwoStagePackage();
    // An updater entry of length 0 counts as absent even though the launch bit is set, so this
    // stage writes the program image itself.
    pkg.At(kIdxUpdater).FileLength = 0;
    EXPECT_EQ(Apply(pkg, 0x042), 0);
    EXPECT_EQ(Recorder::CountCalls("/tmp/busybox update"), 0);
    EXPECT_EQ(Recorder::CountCalls(NandWrite(pkg, kIdxProgram, "/dev/mtd5")), 1);
    EXPECT_EQ(record_.LinkMade, 0);
}

}  // namespace

namespace {

// Board 1 has no web content slot (its slot 6 names member 0 and no
// device): the entry 3 after it is its kernel, never an updater; the entry 5
// after it is its customization archive, stored as on every other board.
TEST_F(EngineTest, BoardWithoutWebContentHasNoUpdaterButItsCustomization) {
    Recorder::Reset(1);
    const BoardProfile* board = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardKey(1, &board), 0);
    CurrentBoard = board;
    ASSERT_EQ(board->FlashLayout[SLOT_ACTIVEX].Device, nullptr);
    // The member index of the empty slot is 0, so this gives entry 5, where board 0 would give 5 +
    // 5 = 10.
    const std::uint32_t custom = board->FlashLayout[SLOT_ACTIVEX].MemberIndex + 5;
    const std::string archive = "PK-THE-CUSTOMIZATION";
    // The kernel member deliberately holds the updater script. If entry 3 were taken for the
    // updater, the script would run and its call would show in the journal.
    Package pkg(11, {{kIdxKernel, "uImage.bin", kUpdater},
                     {kIdxProgram, "program.img", "PROGRAM"},
                     {custom, "custom.zip", archive}});
    // 0x043 asks for kernel, program and a launch. With no updater on this board the launch is
    // dropped and both images are written here.
    EXPECT_EQ(Apply(pkg, 0x043), 0);
    EXPECT_EQ(Recorder::CountCalls("/tmp/busybox update"), 0);
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/custom.zip")), archive);
    EXPECT_TRUE(Recorder::Logged("customization length: " + std::to_string(archive.size()) + "."));
    EXPECT_TRUE(Recorder::Logged("update UPDATE_LoadCustom."));
    // The script is written to flash as plain kernel data, which shows that entry 3 was treated as
    // the kernel.
    EXPECT_EQ(Recorder::CountCalls(NandWrite(pkg, kIdxKernel, "/dev/mtd4")), 1);
    EXPECT_EQ(Recorder::CountCalls(NandWrite(pkg, kIdxProgram, "/dev/mtd5")), 1);
    EXPECT_EQ(record_.LinkMade, 0);
}

}  // namespace
