// Whole package updates of a simulated recorder, from the command line to the
// bytes in its flash partitions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// Reads a partition through the simulated flash, as the recorder sees it.
std::string ReadFlash(const Sim& sim, const std::string& dev, std::size_t length) {
    RunResult r = sim.Run({"if=" + sim.Path(dev), "bs=65536", "count=" + std::to_string(length),
                           "iflag=count_bytes", "status=none"},
                          {.program = "/bin/dd"});
    return r.out;
}

struct Image {
    int member;
    const char* device;
    std::string data;
};

class FullUpdate : public testing::Test {
  protected:
    void SetUp() override {
        pkgDir_ = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
        images_ = {{3, "/dev/mtd4", RandomBytes(300001, 11)},   // kernel
                   {4, "/dev/mtd5", RandomBytes(1000000, 12)},  // application
                   {5, "/dev/mtd6", RandomBytes(65536, 13)}};   // web content
    }
    PackageRecipe Recipe() const {
        PackageRecipe s;
        for (const auto& i : images_)
            s.members.push_back({i.member, i.data});
        return s;
    }
    RunResult Update(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"-local", pkgDir_};
        args.insert(args.end(), words.begin(), words.end());
        return sim_.Run(args, {.timeScale = 20});
    }
    void ExpectImagesWritten() {
        for (const auto& i : images_) {
            std::string flash = ReadFlash(sim_, i.device, i.data.size() + 4096);
            ASSERT_EQ(flash.size(), i.data.size() + 4096) << i.device;
            EXPECT_TRUE(flash.compare(0, i.data.size(), i.data) == 0) << i.device;
            EXPECT_EQ(flash.substr(i.data.size()), std::string(4096, '\xff')) << i.device;
        }
    }
    Sim sim_{{"--pub", "B1216P04", "--inner", "NVR-OLD", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string pkgDir_;
    std::vector<Image> images_;
};

TEST_F(FullUpdate, AllWritesEveryPartitionAndReboots) {
    MakePackage(pkgDir_, Recipe());
    RunResult r = Update({"all"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "done!\n"));
    // The last words on the console, without a line end.
    const std::string success = "Update success. System reboot now...";
    ASSERT_GE(r.out.size(), success.size());
    EXPECT_TRUE(Contains(r.out, success)) << r.out;
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "r");
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "100");
    ExpectImagesWritten();
    // The writers were asked exactly for the members' regions of the package,
    // read from the run's checked copy of it, not from the stick again.
    auto writes = sim_.JournalOf("/usr/sbin/nandwrite");
    ASSERT_EQ(writes.size(), 3u);
    ASSERT_EQ(writes[0].size(), 9u);
    EXPECT_TRUE(std::regex_match(writes[0][8], std::regex("/proc/self/fd/[0-9]+"))) << writes[0][8];
    writes[0].pop_back();
    EXPECT_EQ(writes[0], (std::vector<std::string>{"/usr/sbin/nandwrite", "-p", "/dev/mtd4", "-g",
                                                   "4096", "-l", "300001", "-m"}));
    EXPECT_EQ(sim_.JournalOf("killall")[0],
              (std::vector<std::string>{"/bin/killall", "daemon", "core"}));
    std::string record = sim_.Read("/var/runtime/log/update_record.log");
    EXPECT_EQ(record.rfind("Previous Verion: NVR-OLD\nUpgraded Verion: NVR-NEW-INNER\n", 0), 0u)
        << record;
    EXPECT_GT(Lines(record).size(), 2u);  // the date line
    // A first-stage run prints no per-type result lines.
    EXPECT_FALSE(Contains(r.out, "success!\n"));
}

TEST_F(FullUpdate, WaitEndsAfterDoneWithoutReboot) {
    MakePackage(pkgDir_, Recipe());
    RunResult r = Update({"all", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "done!\n"));
    EXPECT_FALSE(Contains(r.out, "Update success. System reboot now..."));
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "");
    ExpectImagesWritten();
}

// The worker's last steps (the record's date line, "done!") may come well
// after the main thread has printed its result lines: here `date` answers
// only two seconds after them, and the run still ends only after "done!".
TEST_F(FullUpdate, WaitOutlastsTheWorkersLastSteps) {
    MakePackage(pkgDir_, Recipe());
    sim_.Write("/bin/date",
               "#!/bin/sh\n"
               "i=0\n"
               "while [ $i -lt 300 ] && ! grep -q 'update all success!' "
               "\"$UPDATE_DEVICE_ROOT/var/log/update.log\"; do\n"
               "    sleep 0.1; i=$((i + 1))\n"
               "done\n"
               "sleep 2\n"
               "echo 'Mon Dec 21 04:00:00 UTC 2026'\n");
    chmod(sim_.Path("/bin/date").c_str(), 0755);
    RunResult r = sim_.Run({"-local", pkgDir_, "all", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::size_t result = r.out.find("update all success!\n");
    std::size_t done = r.out.rfind("done!\n");
    ASSERT_NE(result, std::string::npos) << r.out;
    ASSERT_NE(done, std::string::npos) << r.out;
    EXPECT_LT(result, done) << r.out;
    EXPECT_EQ(sim_.Read("/var/runtime/log/update_record.log"),
              "Previous Verion: NVR-OLD\nUpgraded Verion: NVR-NEW-INNER\n"
              "Mon Dec 21 04:00:00 UTC 2026\n");
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "");
}

TEST_F(FullUpdate, ResultLinesOfALaunchedRun) {
    MakePackage(pkgDir_, Recipe());
    RunResult one = Update({"program", "-loop", "-w"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_TRUE(Contains(one.out, "update program success!\n"));
    EXPECT_FALSE(sim_.Exists("/var/runtime/log/update_record.log"));
    RunResult all = Update({"all", "-loop", "-w"});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_TRUE(Contains(all.out, "update all success!\n"));
    EXPECT_TRUE(sim_.Exists("/var/runtime/log/update_record.log"));
    RunResult two = Update({"config", "uImage", "-loop", "-w"});
    EXPECT_EQ(two.status, 0) << two.out;
    std::size_t a = two.out.find("update uImage success!\n");
    std::size_t b = two.out.find("update config success!\n");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
}

TEST_F(FullUpdate, FailuresRebootWhateverWaitSaid) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"writer fails ten times",
         [&] {
             MakePackage(pkgDir_, Recipe());
             sim_.QueueStatus("nandwrite", std::vector<int>(10, 1));
         },
         255,
         {"NAND flash write failed[0].\n", "NAND flash write failed[9].\n",
          "NAND flash write final failed.\n"}},
        {"erase always fails",
         [&] {
             MakePackage(pkgDir_, Recipe());
             sim_.Write("/var/sim/faults", "erase /dev/mtd4 *\n");
         },
         1,
         {"Erase flash failed.\n"}},
        {"wrong crc",
         [&] {
             auto s = Recipe();
             s.crc = "77";
             MakePackage(pkgDir_, s);
         },
         252,
         {"update check crc failed.\n"}},
    };
    for (const auto& c : cases) {
        sim_.Write("/proc/rmc/test", "");
        sim_.Write("/var/sim/faults", "");
        c.arrange();
        RunResult r = Update({"all", "-wait"});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        for (const auto& m : c.messages)
            EXPECT_TRUE(Contains(r.out, m)) << c.name << ": " << m;
        EXPECT_TRUE(Contains(r.out, "Update failed. System reboot soon...\n")) << c.name;
        EXPECT_FALSE(Contains(r.out, "Update success")) << c.name;
        EXPECT_FALSE(Contains(r.out, "success!")) << c.name;
        EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101") << c.name;
        EXPECT_EQ(sim_.Read("/proc/rmc/test"), "r") << c.name;
    }
}

// A package that carries its own updater: the first stage unpacks it and runs
// it on the same package; the second stage writes, the first stage reboots.
TEST_F(FullUpdate, TwoStageRunsThePackagesUpdater) {
    auto recipe = Recipe();
    recipe.members.push_back({8, ReadFile(UPDATE_BINARY)});
    MakePackage(pkgDir_, recipe);
    RunResult r = Update({"all"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "after encode, szUpdatePara: all  -w\n")) << r.out;
    // Fixed paths are written literally (the recorder's root is a plain
    // word); the package directory is a value and stays quoted.
    EXPECT_TRUE(Contains(r.out, "Launch update cmd (chmod +x " + sim_.Path("/tmp/busybox") + "; " +
                                    sim_.Path("/tmp/busybox") + " update -local '"))
        << r.out;
    // The second stage is a run of its own: its start line and result.
    EXPECT_TRUE(Contains(sim_.Log(), "]Start update process: update -local ")) << sim_.Log();
    EXPECT_TRUE(Contains(r.out, "'all' '-w'  -loop)\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "update all success!\n")) << r.out;  // printed by the second stage
    EXPECT_TRUE(Contains(r.out, "Update success. System reboot now...")) << r.out;
    EXPECT_EQ(ReadFile(UPDATE_BINARY), sim_.Read("/tmp/busybox"));
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "r");
    ExpectImagesWritten();
    // The package is back under its own name after the job.
    EXPECT_TRUE(sim_.Exists("/mnt/usb/Program.bin") || sim_.Exists("/tmp/Program.bin"));
}

// Words this updater does not know go to the package's updater. Here that
// updater is a script that records how it was started.
class Delegation : public FullUpdate {
  protected:
    void Package(const std::string& crc) {
        auto recipe = Recipe();
        recipe.members.push_back(
            {8, "#!/bin/sh\necho \"$@\" > " + sim_.Path("/tmp/delegated") + "\nexit 0\n"});
        recipe.crc = crc;
        MakePackage(pkgDir_, recipe);
    }
};

TEST_F(Delegation, UnknownWordsRunThePackagesUpdater) {
    Package("");
    RunResult r = Update({"program", "-f", "-web"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(sim_.Exists("/tmp/delegated")) << r.out;
    EXPECT_EQ(sim_.Read("/tmp/delegated"),
              "update -local " + pkgDir_ + "/ program -f -web -loop\n");
    EXPECT_FALSE(sim_.Exists("/var/log/update.log"));  // delegation writes no log
}

TEST_F(Delegation, WrongCrcIsRefusedBeforeTheUpdaterRuns) {
    Package("1");
    RunResult r = Update({"program", "-web"});
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_TRUE(Contains(r.out, "update check crc failed.\n")) << r.out;
    EXPECT_FALSE(sim_.Exists("/tmp/delegated"));
    EXPECT_FALSE(sim_.Exists("/tmp/busybox"));
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101");
}

TEST_F(Delegation, LaunchCommandTooLongIsRefusedBeforeTheUpdaterIsUnpacked) {
    // A package directory that fits the package path but not the launch
    // command, which would otherwise be cut inside its quoted word.
    std::string dir = sim_.Path("/mnt/") + std::string(200, 'a') + "/" + std::string(200, 'b');
    dir += "/" + std::string(490 - dir.size(), 'c');
    RunHost({"/bin/mkdir", "-p", dir});
    auto recipe = Recipe();
    recipe.members.push_back(
        {8, "#!/bin/sh\necho \"$@\" > " + sim_.Path("/tmp/delegated") + "\nexit 0\n"});
    MakePackage(dir, recipe);
    RunResult r = sim_.Run({"-local", dir, "program", "-web"}, {.timeScale = 20});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Launch update cmd too long (")) << r.out;
    EXPECT_FALSE(Contains(r.out + r.err, "Unterminated")) << r.err;
    EXPECT_FALSE(sim_.Exists("/tmp/busybox"));
    EXPECT_FALSE(sim_.Exists("/tmp/delegated"));
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101");
}

TEST_F(Delegation, PackageWithoutUpdater) {
    MakePackage(pkgDir_, Recipe());
    RunResult r = Update({"program", "-web"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.out, "RelocateUpdate failed.\n")) << r.out;
    EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101");
}

}  // namespace
