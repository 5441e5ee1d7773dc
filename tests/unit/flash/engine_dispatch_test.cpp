// The per-type dispatch over the real engine: which jobs run, in which order,
// and the package link around each job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_recorder.h"
#include "flash/dispatch.h"
#include "flash/engine.h"

namespace {
using namespace enginetest;

// The package's updater: records its call, then leaves the package path as
// var/sim/after says ("remove": deleted, "dir": a directory in its place).
const char kUpdater[] =
    "#!/bin/sh\n"
    ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
    "standin_call \"$0\" \"$@\"\n"
    "case \"$(cat \"$UPDATE_DEVICE_ROOT/var/sim/after\" 2>/dev/null)\" in\n"
    "  remove) rm -f \"$UPDATE_DEVICE_ROOT/tmp/Program.bin\" ;;\n"
    "  dir) rm -f \"$UPDATE_DEVICE_ROOT/tmp/Program.bin\"; "
    "mkdir \"$UPDATE_DEVICE_ROOT/tmp/Program.bin\" ;;\n"
    "esac\n"
    "exit \"$STANDIN_STATUS\"\n";

class DispatchTest : public RecorderTest {
  protected:
    // Runs the dispatch for `type` on `board`; the package carries its own
    // updater when `withUpdater`.
    int Dispatch(std::uint32_t board, std::uint16_t type, bool withUpdater = false,
                 std::string* console = nullptr) {
        Recorder::Reset(board);
        if (testing::Test::HasFatalFailure()) {
            return -100;
        }
        Recorder::Queue("busybox", statuses_);
        Recorder::Write("/var/sim/after", after_);
        if (preexistingLink_) {
            Recorder::Write("/tmp/lnProgram.bin", "older");
        }
        std::vector<Package::Member> members = {
            {kIdxUboot, "u-boot.bin", "UBOOT"},   {kIdxConfig, "config.img", "CFG"},
            {kIdxKernel, "uImage.bin", "KERNEL"}, {kIdxProgram, "program.img", "PROGRAM"},
            {kIdxWeb, "activex.img", "WEB"},      {14, "tvconfig.img", "TV"}};
        if (withUpdater) {
            members.push_back({kIdxUpdater, "update", kUpdater});
        }
        pkg_ = Package(15, members);
        pkg_.Save(Recorder::Path("/tmp/Program.bin"));
        request_ = UpdateRequest{};
        request_.UpdateType = type;
        job_ = UpdateJob{};
        job_.Request = &request_;
        std::snprintf(job_.PackagePath, sizeof job_.PackagePath, "%s",
                      Recorder::Path("/tmp/Program.bin").c_str());
        job_.Table = pkg_.Table();
        job_.ExpectedCrc = pkg_.Crc();
        return testkit::Captured(console, [&] { return UPDATE_UpdateComm(&job_); });
    }

    // Devices erased, in order, each with the progress seen at the erase;
    // "gc" marks where a job with main-board images stopped the garbage
    // collectors before its writes.
    static std::vector<std::string> Erased() {
        std::vector<std::string> out;
        std::vector<std::string> j = Recorder::Journal();
        const std::string erase = "/tmp/busybox flash_eraseall ";
        const std::string gc = "/bin/killall -9 jffs2_gcd_mtd0";
        for (std::size_t i = 0; i + 1 < j.size(); ++i) {
            if (j[i] == gc) {
                out.push_back("gc");
            } else if (j[i].rfind(erase, 0) == 0) {
                out.push_back(j[i].substr(erase.size()) + "@" + j[i + 1].substr(9));
            }
        }
        return out;
    }

    static std::vector<std::string> Launches() {
        std::vector<std::string> out;
        for (const std::string& l : Recorder::Journal()) {
            if (l.rfind("/tmp/busybox update ", 0) == 0) {
                out.push_back(l.substr(20));
            }
        }
        return out;
    }

    UpdateRequest request_{};
    UpdateJob job_{};
    Package pkg_{1, {}};
    std::string statuses_;
    std::string after_;
    bool preexistingLink_ = false;
};

TEST_F(DispatchTest, JobsFollowTheAllSetThenTheRemainingBits) {
    struct Case {
        const char* what;
        std::uint32_t board;
        std::uint16_t type;
        std::vector<std::string> erased;
    };
    const std::vector<Case> cases = {
        // Board 1 lacks Activex and Oem: uImage and Program match its all set.
        {"all set, then the boot loader",
         1,
         0x007,
         {"gc", "/dev/mtd4@", "/dev/mtd5@60", "gc", "/dev/mtd1@80"}},
        {"all set not matched: one job per type", 1, 0x001, {"gc", "/dev/mtd4@"}},
        // Board 2 has a web content device but does not accept Activex: the
        // all-set job writes only what the board accepts.
        {"all set of a board without Activex", 2, 0x003, {"gc", "/dev/mtd4@", "/dev/mtd5@60"}},
        {"two single types in bit order", 0, 0x00c, {"gc", "/dev/mtd1@80", "gc", "/dev/mtd3@85"}},
        {"tv configuration", 6, 0x800, {"/dev/mtd9@65"}},
        {"only the updater bit: no job", 0, 0x040, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Dispatch(c.board, c.type), 0);
        EXPECT_EQ(Erased(), c.erased);
    }
}

TEST_F(DispatchTest, FirstStageJobsCarryTheUpdaterBit) {
    struct Case {
        std::uint16_t type;
        std::vector<std::string> launches;
        std::vector<std::string> links;  // link names seen by the log
    };
    const std::vector<Case> cases = {
        {0x048, {"-local /tmp/ config -w -loop"}, {"lnConfig.bin"}},
        {0x0e7,
         {"-local /tmp/ all -w -loop", "-local /tmp/ uboot -w -loop"},
         {"lnAll.bin", "lnUboot.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Dispatch(0, c.type, true), 0);
        EXPECT_EQ(Launches(), c.launches);
        for (const std::string& link : c.links) {
            EXPECT_TRUE(Recorder::Logged("create hard link " + Recorder::Path("/tmp/") + "/" +
                                         link + " success"));
        }
        EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/Program.bin")), pkg_.Bytes());
    }
}

TEST_F(DispatchTest, FirstFailingJobEndsTheDispatch) {
    statuses_ = "*7\n";  // the boot loader's erase, in each of its ten attempts
    std::string console;
    EXPECT_EQ(Dispatch(0, 0x00c, false, &console), 7);
    std::vector<std::string> erased(10, "/dev/mtd1@80");
    erased.insert(erased.begin(), "gc");
    EXPECT_EQ(Erased(), erased);
    EXPECT_EQ(Recorder::CountCalls("/bin/mount"), 0);  // the Config job never ran
    EXPECT_TRUE(Recorder::Logged("update Uboot.bin failed! ulRet=7"));
    EXPECT_NE(console.find("update Uboot.bin failed! ulRet=7"), std::string::npos);

    statuses_ = "9\n";  // a failed second stage
    EXPECT_EQ(Dispatch(0, 0x0e7, true, &console), 9);
    EXPECT_EQ(Launches(), std::vector<std::string>{"-local /tmp/ all -w -loop"});
    EXPECT_TRUE(Recorder::Logged("update All.bin failed! ulRet=9"));
}

TEST_F(DispatchTest, PackageComesBackThroughTheLink) {
    struct Case {
        const char* after;  // what the second stage leaves at the package path
        bool restored;
    };
    for (const Case& c : std::vector<Case>{{"remove", true}, {"dir", false}}) {
        SCOPED_TRACE(c.after);
        after_ = c.after;
        EXPECT_EQ(Dispatch(0, 0x042, true), 0);
        if (c.restored) {
            EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/Program.bin")), pkg_.Bytes());
            EXPECT_NE(access(Recorder::Path("/tmp/lnProgram.bin").c_str(), F_OK), 0);
        } else {
            // A directory in the way: the rename fails, is logged, and the
            // result stays the engine's.
            EXPECT_TRUE(Recorder::Logged("failed to rename " + Recorder::Path("/tmp/") +
                                         "/lnProgram.bin to " + Recorder::Path("/tmp/") +
                                         "/Program.bin, error: Is a directory"));
            EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/lnProgram.bin")), pkg_.Bytes());
        }
    }
}

TEST_F(DispatchTest, ExistingLinkIsNeitherMadeNorRenamed) {
    preexistingLink_ = true;
    after_ = "remove";
    EXPECT_EQ(Dispatch(0, 0x042, true), 0);
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/lnProgram.bin")), "older");
    EXPECT_NE(access(Recorder::Path("/tmp/Program.bin").c_str(), F_OK), 0);
    EXPECT_EQ(Launches().size(), 1u);
}

}  // namespace
