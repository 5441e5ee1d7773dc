// Single-image mode of the real updater on a simulated recorder with
// simulated flash: what reaches the partition, and what must not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/servers.h"
#include "system/flash_fixture.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::RandomBytes;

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
    std::string image = RandomBytes(300000, 7);
    simtest::WriteFile(served + "/uImage", image);
    simtest::SignImageLikeTheBuild(served + "/uImage");
    // The server sends world-readable files only.
    chmod(served.c_str(), 0755);
    chmod((served + "/uImage").c_str(), 0644);
    chmod((served + "/uImage.sig").c_str(), 0644);
    testsrv::TftpServer server(served);
    sim->Write("/var/sim/tftp.port", std::to_string(server.Port()));
    // Names another user planted in /tmp, links to files of the recorder:
    // neither followed nor written through.
    sim->Write("/var/run/victim", "keep");
    for (const char* name : {"/tmp/uImage", "/tmp/uImage.sig"}) {
        EXPECT_EQ(symlink(sim->Path("/var/run/victim").c_str(), sim->Path(name).c_str()), 0);
    }

    simtest::RunResult r = Run({"-d", "-tftp", "127.0.0.1", "uImage", "-w"});
    EXPECT_EQ(sim->Read("/var/run/victim"), "keep");
    simtest::RemoveTree(served);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(Dump(*sim, "/dev/mtd4", 0, image.size()) == image);
    auto tftp = sim->JournalOf("tftp");
    // With keys, the signature beside it is fetched the same way.
    ASSERT_EQ(tftp.size(), UPDATE_BINARY_KEYED ? 2u : 1u);
    EXPECT_EQ(tftp[0], (std::vector<std::string>{"/bin/tftp", "-g", "-r", "uImage", "-l",
                                                 "/tmp/uImage", "127.0.0.1", "-b", "8192"}));
    if (UPDATE_BINARY_KEYED) {
        EXPECT_EQ(tftp[1],
                  (std::vector<std::string>{"/bin/tftp", "-g", "-r", "uImage.sig", "-l",
                                            "/tmp/uImage.sig", "127.0.0.1", "-b", "8192"}));
    }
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
        std::string image = RandomBytes(150000, 3);
        simtest::RunHost({"/bin/mkdir", "-p", sim->Path("/mnt/img")});
        sim->Write(std::string("/mnt/img/") + c.file, image);
        simtest::SignImageLikeTheBuild(sim->Path(std::string("/mnt/img/") + c.file));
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
        std::string old = RandomBytes(100000, 11);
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

// "-c" with "-d": the image is fetched or read and checked, nothing is
// written and no daemon stopped; a failed check-only run does not reboot.
TEST_F(SingleImage, CheckOnlyWritesNothing) {
    std::string old = RandomBytes(100000, 11);
    flashtest::Program(*sim, "/dev/mtd4", old);
    simtest::RunHost({"/bin/mkdir", "-p", sim->Path("/mnt/img")});
    sim->Write("/mnt/img/uImage", RandomBytes(150000, 3));
    simtest::SignImageLikeTheBuild(sim->Path("/mnt/img/uImage"));
    flashtest::StartTrace(*sim);
    for (const char* dir : {"/mnt/img", "/mnt/none"}) {
        SCOPED_TRACE(dir);
        simtest::RunResult r = Run({"-d", "-local", sim->Path(dir), "uImage", "-c"});
        const bool found = std::string(dir) == "/mnt/img";
        EXPECT_EQ(r.status == 0, found) << r.out << r.err;
        EXPECT_EQ(
            Logged("check only: image file " + sim->Path(dir) + "/uImage checked, not written."),
            found);
        EXPECT_TRUE(Dump(*sim, "/dev/mtd4", 0, old.size()) == old);
        EXPECT_TRUE(flashtest::TraceOf(*sim, "erase").empty());
        EXPECT_TRUE(sim->JournalOf("/usr/sbin/nandwrite").empty());
        EXPECT_TRUE(sim->JournalOf("killall").empty());
        EXPECT_TRUE(sim->JournalOf("reboot").empty());
        EXPECT_EQ(sim->Read("/proc/rmc/test"), "");
    }
}

}  // namespace

namespace {

using flashtest::Dump;
using flashtest::RandomBytes;
using simtest::Contains;

// Single-image mode of an updater with keys (update-signed: test keys a and
// b; c is a key it does not know): an image is written only with IMAGE.sig
// beside it, made by `mkpkg sign-image` for that image's name, and only the
// bytes that were checked reach the partition.
class KeyedSingleImage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.InstallUpdater(UPDATE_SIGNED_BINARY));
        dir = sim.Path("/mnt/img");
        simtest::RunHost({"/bin/mkdir", "-p", dir});
        flashtest::Program(sim, "/dev/mtd4", old);
    }
    // IMAGE.sig for `file`, by `key`, made for `name` (default: the file's).
    void SignImage(const std::string& file, const std::string& key, const std::string& name = "") {
        std::vector<std::string> argv = {MKPKG_BINARY, "sign-image", "--key",
                                         std::string(TEST_KEY_DIR) + "/" + key + ".pem"};
        if (!name.empty()) {
            argv.insert(argv.end(), {"--name", name});
        }
        argv.push_back(file);
        simtest::RunResult r = simtest::RunHost(argv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    simtest::RunResult Run(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"-d", "-local", dir};
        args.insert(args.end(), words.begin(), words.end());
        return sim.Run(args, {.timeScale = 20});
    }
    // The kernel partition as it was, never erased.
    void ExpectUntouched() {
        EXPECT_TRUE(Dump(sim, "/dev/mtd4", 0, old.size()) == old);
        EXPECT_TRUE(flashtest::TraceOf(sim, "erase").empty());
        EXPECT_TRUE(sim.JournalOf("/usr/sbin/nandwrite").empty());
    }

    simtest::Sim sim;
    std::string dir;
    const std::string old = RandomBytes(100000, 11);
    const std::string image = RandomBytes(150000, 3);
};

TEST_F(KeyedSingleImage, SignedImageIsWrittenAndCheckOnlyWritesNothing) {
    simtest::WriteFile(dir + "/uImage", image);
    SignImage(dir + "/uImage", "b");
    flashtest::StartTrace(sim);
    simtest::RunResult r = Run({"uImage", "-c"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "check only: image file " + dir + "/uImage checked, not written."))
        << r.out;
    ExpectUntouched();
    EXPECT_TRUE(sim.JournalOf("killall").empty());
    EXPECT_TRUE(sim.JournalOf("reboot").empty());

    r = Run({"uImage", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Dump(sim, "/dev/mtd4", 0, image.size()) == image);
}

// Every image without a good signature of its own is refused before any
// erase, with the reason in the log; a check-only run refuses it too.
TEST_F(KeyedSingleImage, UnsignedOrForeignImagesLeaveThePartitionAlone) {
    const std::string file = dir + "/uImage";
    // A package's signature over the same bytes, offered as the image's: the
    // image is the unsigned package, IMAGE.sig the signed one's field.
    auto packageSignature = [&] {
        simtest::PackageRecipe recipe;
        recipe.members = {{4, simtest::RandomBytes(3000, 4)}};
        recipe.signKey = "";
        simtest::WriteFile(file, simtest::ReadFile(simtest::MakePackage(dir, recipe)));
        recipe.signKey = std::string(TEST_KEY_DIR) + "/a.pem";
        std::string head =
            simtest::ReadFile(simtest::MakePackage(dir, recipe)).substr(0, kHeadSize);
        std::size_t at = head.find("$ed25519:");
        ASSERT_NE(at, std::string::npos);
        simtest::WriteFile(file + ".sig", head.substr(at + 1, head.find('\0', at) - at - 1) + "\n");
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    const Case cases[] = {
        {"no signature", [&] { simtest::WriteFile(file, image); }, "signature: cannot open "},
        {"unknown key",
         [&] {
             simtest::WriteFile(file, image);
             SignImage(file, "c");
         },
         "is not trusted"},
        {"signed for another partition",
         [&] {
             simtest::WriteFile(file, image);
             SignImage(file, "a", "program.img");
         },
         "signature: does not match key "},
        {"changed after signing",
         [&] {
             simtest::WriteFile(file, image);
             SignImage(file, "a");
             std::string changed = image;
             changed[70000] ^= 0x10;
             simtest::WriteFile(file, changed);
         },
         "signature: does not match key "},
        {"a package signature", packageSignature, "signature: does not match key "},
        {"not a signature",
         [&] {
             simtest::WriteFile(file, image);
             simtest::WriteFile(file + ".sig", "ed25519:0011\n");
         },
         "holds no image signature"},
    };
    flashtest::StartTrace(sim);
    for (const Case& c : cases) {
        for (const char* mode : {"-w", "-c"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            std::remove((file + ".sig").c_str());
            c.prepare();
            sim.Write("/var/log/update.log", "");
            simtest::RunResult r = Run({"uImage", mode});
            EXPECT_EQ(r.status, 252) << r.out;
            EXPECT_TRUE(Contains(r.out, "signature check failed, flash not touched.")) << r.out;
            EXPECT_TRUE(Contains(sim.Log(), c.reason)) << sim.Log();
            ExpectUntouched();
        }
    }
}

// The image on the stick is rewritten after the check, while the partition
// is being erased: what reaches the flash is what was checked.
TEST_F(KeyedSingleImage, ImageSwappedAfterTheCheckIsNotWhatIsWritten) {
    const std::string file = dir + "/uImage";
    simtest::WriteFile(file, image);
    SignImage(file, "a");
    const std::string evil = RandomBytes(image.size(), 99);
    simtest::WriteFile(dir + "/evil", evil);
    const std::string busybox = sim.Path("/bin/busybox");
    ASSERT_EQ(std::rename(busybox.c_str(), (busybox + ".real").c_str()), 0);
    simtest::WriteFile(busybox, "#!/bin/sh\n[ \"$1\" = flash_eraseall ] && cat '" + dir +
                                    "/evil' > '" + file + "'\nexec '" + busybox +
                                    ".real' \"$@\"\n");
    chmod(busybox.c_str(), 0755);
    simtest::RunResult r = Run({"uImage", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(simtest::ReadFile(file) == evil);  // the swap happened
    EXPECT_TRUE(Dump(sim, "/dev/mtd4", 0, image.size()) == image);
}

}  // namespace
