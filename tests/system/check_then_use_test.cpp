// The bytes checked are the bytes written and run: attacks on the time
// between the check and the use, and on the fixed names in /tmp, against a
// simulated recorder whose updater has signing keys (update-signed, test key
// a). Each case asserts that only the signed bytes reach flash and that no
// program the attacker left or swapped in runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {
using namespace simtest;

const std::string kSigned = std::string(TEST_KEY_DIR) + "/a.pem";
constexpr uid_t kOtherUser = 65534;  // nobody

class CheckThenUse : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.InstallUpdater(UPDATE_SIGNED_BINARY));
        RunHost({"/bin/mkdir", "-p", sim_.Path("/mnt/usb"), sim_.Path("/mnt/evil")});
        // /tmp as on the recorder: everyone may create files, only their
        // owner may remove them.
        chmod(sim_.Path("/tmp").c_str(), 01777);
    }
    // A signed package on the stick, with the keyed updater as its own
    // updater when `twoStage`.
    void PutSigned(bool twoStage, bool custom = false) {
        PackageRecipe s;
        s.members = {{4, program_}};
        if (custom) {
            s.members.push_back({10, RandomBytes(5000, 7)});  // unpacked to /tmp/custom.zip
        }
        if (twoStage) {
            s.members.push_back({8, ReadFile(UPDATE_SIGNED_BINARY)});
        }
        s.signKey = kSigned;
        MakePackage(sim_.Path("/mnt/usb"), s);
    }
    // The attacker's package: other application bytes, an updater of theirs
    // that leaves a mark when it runs, the CRC field fitted, no signature.
    std::string Attack() {
        PackageRecipe s;
        s.members = {{4, RandomBytes(program_.size(), 66)}, {8, Marker()}};
        s.signKey = "";
        return ReadFile(MakePackage(sim_.Path("/mnt/evil"), s));
    }
    // A program that leaves the mark and succeeds.
    std::string Marker() const { return "#!/bin/sh\ntouch '" + sim_.Path("/foreign-ran") + "'\n"; }
    // A file owned by another user, as an unprivileged process leaves it.
    void Plant(const std::string& recorderPath, const std::string& content, mode_t mode) {
        sim_.Write(recorderPath, content);
        ASSERT_EQ(chown(sim_.Path(recorderPath).c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(sim_.Path(recorderPath).c_str(), mode), 0);
    }
    // The recorder's killall runs after every check and before the first
    // write: it stands in for whoever rewrites the package then.
    void RewriteStickAfterTheCheck(const std::string& package) {
        sim_.Write("/mnt/evil/attack.bin", package);
        std::string hook = "#!/bin/sh\ncat '" + sim_.Path("/mnt/evil/attack.bin") + "' > '" +
                           sim_.Path("/mnt/usb/Program.bin") + "'\n";
        sim_.Write("/bin/killall", hook);
        chmod(sim_.Path("/bin/killall").c_str(), 0755);
    }
    RunResult Update() {
        return sim_.Run({"-local", sim_.Path("/mnt/usb"), "program", "-w"}, {.timeScale = 20});
    }
    void ExpectOnlySignedBytes(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(FlashBytes(sim_, "/dev/mtd5", program_.size()) == program_);
        EXPECT_FALSE(sim_.Exists("/foreign-ran")) << "a program of the attacker ran";
    }

    Sim sim_{{"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string program_ = RandomBytes(300000, 41);
};

// The package on the stick is rewritten once it has been checked: a single
// stage writes, and a two-stage run's package updater writes, only what was
// checked; the swapped-in updater never runs.
TEST_F(CheckThenUse, PackageRewrittenAfterTheCheck) {
    for (bool twoStage : {false, true}) {
        SCOPED_TRACE(twoStage ? "two-stage" : "single stage");
        RunHost({"/bin/rm", "-f", sim_.Path("/foreign-ran")});
        PutSigned(twoStage);
        RewriteStickAfterTheCheck(Attack());
        RunResult r = Update();
        ExpectOnlySignedBytes(r);
        // The rewrite did happen, after the one read of the stick.
        EXPECT_TRUE(sim_.Read("/mnt/usb/Program.bin") == sim_.Read("/mnt/evil/attack.bin"));
        if (twoStage) {
            EXPECT_TRUE(Contains(sim_.Log(), "package copy received at descriptor")) << sim_.Log();
        }
    }
}

// Programs another user left at the fixed names are never run as the flash
// applets or instead of the self copy.
TEST_F(CheckThenUse, ProgramsLeftInTmpByAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to leave files as another user";
    }
    const char* const names[] = {"/tmp/busybox", "/tmp/update", "/tmp/memupdate"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        RunHost({"/bin/rm", "-f", sim_.Path("/foreign-ran"), sim_.Path("/tmp/busybox"),
                 sim_.Path("/tmp/update"), sim_.Path("/tmp/memupdate")});
        PutSigned(false);
        Plant(name, Marker(), 0777);
        RunResult r = Update();
        ExpectOnlySignedBytes(r);
        struct stat st {};
        if (lstat(sim_.Path(name).c_str(), &st) == 0 && std::string(name) != "/tmp/update") {
            EXPECT_EQ(st.st_uid, 0u) << "the updater used a file it did not make";
        }
    }
}

// Fixed names made symbolic links (or hard links) to a file of the system:
// the updater writes files of its own there and never through the link.
TEST_F(CheckThenUse, FixedTmpNamesAsLinks) {
    PutSigned(false, true);
    sim_.Write("/var/precious", "keep me\n");
    struct Name {
        const char* path;
        bool made;  // this run makes a file there (and may remove it again)
    };
    const Name names[] = {{"/tmp/update_rate.log", true},
                          {"/tmp/psResult", true},
                          {"/tmp/custom.zip", true},
                          {"/tmp/cfginfo.txt", false},
                          {"/tmp/download_stat.log", false}};
    for (const Name& n : names) {
        ASSERT_EQ(symlink(sim_.Path("/var/precious").c_str(), sim_.Path(n.path).c_str()), 0)
            << n.path;
    }
    ASSERT_EQ(link(sim_.Path("/var/precious").c_str(), sim_.Path("/tmp/busybox").c_str()), 0);
    RunResult r = Update();
    ExpectOnlySignedBytes(r);
    EXPECT_EQ(sim_.Read("/var/precious"), "keep me\n");
    for (const Name& n : names) {
        struct stat st {};
        if (n.made && lstat(sim_.Path(n.path).c_str(), &st) == 0) {
            EXPECT_FALSE(S_ISLNK(st.st_mode)) << n.path << " was left as the link";
        }
    }
}

// A delegation whose package's updater member has a length of -1 or runs
// past the end of the file: refused as the plan refuses such members, before
// anything is unpacked or run.
TEST_F(CheckThenUse, DelegationRefusesABrokenUpdaterMember) {
    const std::string lengths[] = {"-1", "99999999"};
    for (const std::string& length : lengths) {
        SCOPED_TRACE(length);
        RunHost({"/bin/rm", "-f", sim_.Path("/foreign-ran"), sim_.Path("/tmp/busybox")});
        PackageRecipe s;
        s.members = {{4, program_}};
        s.signKey = kSigned;
        s.extra = {"--entry", "8=Update.bin," + length + ",4096,0"};
        MakePackage(sim_.Path("/mnt/usb"), s);
        RunResult r = sim_.Run({"-local", sim_.Path("/mnt/usb"), "program", "-frobnicate"},
                               {.timeScale = 20});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "RelocateUpdate failed.")) << r.out;
        EXPECT_FALSE(sim_.Exists("/tmp/busybox"));
        EXPECT_FALSE(sim_.Exists("/foreign-ran"));
    }
}

}  // namespace
