// Check-only runs and the boot-loader confirmation, end to end.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// A recorder whose versions never ask for a boot environment refresh.
std::vector<std::string> Recorder(const std::string& pub = "B1216P04") {
    // The default version is the one DecisionRefusals measures against: B1216P05 is newer,
    // B1216P03 older.
    return {"--pub", pub, "--inner", "NVR-OLD-INNER", "--board-type", "HDX-N900-16:A1-Q"};
}

// Runs the updater with -c on packages in the recorder's /mnt/usb and checks its exit status,
// messages and the files it leaves. SetUp makes only the directory: a test builds its package
// there before the run, and one that skips this gets the missing-package case. Confirm inherits
// the same recorder, directory and recipe for the boot-loader question. Negative results appear as
// the low eight bits of the exit status, so -4 is seen as 252.
class CheckOnly : public testing::Test {
  protected:
    void SetUp() override {
        pkgDir_ = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
    }
    // Returned by value, so a test can change the checksum, version or boards of its own copy
    // before MakePackage.
    PackageRecipe Recipe() const {
        PackageRecipe s;
        s.members = {
            {3, RandomBytes(70000, 1)}, {4, RandomBytes(300000, 2)}, {5, RandomBytes(5000, 3)}};
        return s;
    }
    // The extra words go after "all": {"-f"} gives "-local DIR -c all -f".
    RunResult Check(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-local", pkgDir_, "-c", "all"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim_.Run(args, {.timeScale = 20});
    }
    Sim sim_{Recorder()};
    std::string pkgDir_;
};

TEST_F(CheckOnly, GoodPackagePassesWithoutWritingOrRebooting) {
    MakePackage(pkgDir_, Recipe());
    RunResult r = Check();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "Update success"));
    EXPECT_FALSE(Contains(r.out, "update all success!"));
    EXPECT_TRUE(sim_.JournalOf("reboot").empty());
    EXPECT_TRUE(sim_.JournalOf("killall").empty());  // daemons keep running
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "");
    std::string log = sim_.Log();
    EXPECT_TRUE(Contains(log, "sub image count")) << log;
    EXPECT_TRUE(Contains(log, "Board Compatible"));
    // The \\1 must repeat the first number: "Read head crc: 123, count file crc: 123." matches,
    // while a second number of 124 does not.
    EXPECT_TRUE(
        std::regex_search(log, std::regex("Read head crc: ([0-9]+), count file crc: \\1\\.")))
        << log;
    EXPECT_FALSE(sim_.Exists("/var/runtime/log/update_record.log"));
}

TEST_F(CheckOnly, WrongCrcEndsWithMinusFourAndRemovesTheRunFiles) {
    MakePackage(pkgDir_, [&] {
        auto s = Recipe();
        // Put in the package in place of a matching checksum, so the comparison fails although the
        // members are the usual ones.
        s.crc = "12345";
        return s;
    }());
    RunResult r = Check();
    EXPECT_EQ(r.status, 252);
    EXPECT_TRUE(Contains(r.out, "update check crc failed.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "load or update failed!err:-4\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Update failed. System reboot soon..."));
    EXPECT_FALSE(sim_.Exists("/tmp/update_rate.log"));
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
    EXPECT_TRUE(sim_.Exists("/mnt/usb/Program.bin"));  // the operator's package stays
    EXPECT_TRUE(sim_.JournalOf("reboot").empty());
    EXPECT_EQ(sim_.Read("/proc/rmc/test"), "");
}

TEST_F(CheckOnly, DecisionRefusals) {
    struct Case {
        std::string pub;
        std::vector<std::string> boards;
        std::vector<std::string> extra;
        int status;
        std::string message;
    };
    // The board cases use B1216P05, newer than the recorder's B1216P04, so the version cannot be
    // what refuses them. -f lifts the version refusal (B1216P03 goes from 254 to 0) but not the
    // board refusal, which stays 253. An equal version is refused like an older one, and B1216P0T
    // passes without -f.
    const Case cases[] = {
        {"B1216P05", {"OTHER-BOARD"}, {}, 253, "Board type is not compatible.\n"},
        {"B1216P05", {"OTHER-BOARD"}, {"-f"}, 253, "Board type is not compatible.\n"},
        {"B1216P04",
         {"HDX-N900-16:A1-Q"},
         {},
         254,
         "Local version bigger than or equal as update version, not need update!\n"},
        {"B1216P03",
         {"HDX-N900-16:A1-Q"},
         {},
         254,
         "Local version bigger than or equal as update version, not need update!\n"},
        {"B1216P03", {"HDX-N900-16:A1-Q"}, {"-f"}, 0, ""},
        {"B1216P0T", {"HDX-N900-16:A1-Q"}, {}, 0, ""},
    };
    // The cases share one recorder and one package directory. This works because a check-only run
    // leaves the installed version as it was. Messages are looked up in r.out, which belongs to
    // one run, and not in the log, which the cases share.
    for (const auto& c : cases) {
        auto recipe = Recipe();
        recipe.pub = c.pub;
        recipe.boards = c.boards;
        MakePackage(pkgDir_, recipe);
        RunResult r = Check(c.extra);
        EXPECT_EQ(r.status, c.status) << c.pub << " " << r.out;
        if (!c.message.empty()) {
            EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
            EXPECT_TRUE(Contains(r.out, "check update valid failed.\n")) << r.out;
        }
    }
}

TEST_F(CheckOnly, MissingPackageFailsTheFetch) {
    // No package was built, so /mnt/usb is empty.
    RunResult r = Check();
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.out, "compare version failed.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "load or update failed!err:-1\n")) << r.out;
}

// The confirmation before a boot loader is written, on a real terminal.
class Confirm : public CheckOnly {
  protected:
    // -loop is what brings up the question; FirstStageDoesNotAsk runs without it. On a terminal
    // the answer is typed only after the prompt has appeared. Without one, the text is fed to
    // standard input, which is then closed, so there is no prompt to wait for.
    RunResult Ask(const std::string& typed, bool tty = true) {
        MakePackage(pkgDir_, Recipe());
        return sim_.Run({"-local", pkgDir_, "-loop", "-c", "uboot"},
                        {.stdinData = typed,
                         .stdinIsTty = tty,
                         .typeAfter = tty ? "please confirm (y/n):" : "",
                         .timeScale = 1});
    }
};

TEST_F(Confirm, AnswersOnATerminal) {
    struct Case {
        std::string typed;
        bool accepted;
        std::string echo;
    };
    // Only "y" and "yes" in lower case are accepted. Backspace after "x" is echoed as back, space,
    // back, so "x\by" shows as "x\b \by" and counts as "y". On an empty line backspace echoes
    // nothing, and the arrow key sequences are neither echoed nor made part of the answer.
    const Case cases[] = {
        {"y\r", true, "y"},       {"yes\r", true, "yes"},
        {"Y\r", false, "Y"},      {"no\r", false, "no"},
        {"\r", false, ""},        {"x\by\r", true, "x\b \by"},
        {"\x1b[Ay\r", true, "y"}, {"\x1b[Dyes\r", true, "yes"},
        {"\byes\r", true, "yes"},
    };
    for (const auto& c : cases) {
        RunResult r = Ask(c.typed);
        // The worker holds the dialogue; the main thread's one line while it
        // runs, the start of its watch, may come before, after or inside it.
        const std::string watch = "Begin to start watch!\n";
        std::string dialogue = r.out;
        std::size_t at = dialogue.find(watch);
        ASSERT_NE(at, std::string::npos) << r.out;
        dialogue.erase(at, watch.size());
        // One watch line was cut out above; a second one could still split the prompt text matched
        // below.
        EXPECT_EQ(dialogue.find(watch), std::string::npos) << r.out;
        const std::string prompt =
            "warning: it will be a risk to update u-boot!"
            "\r\nplease make sure the device will not be powered off or rebooted while updating!"
            "\r\nplease confirm (y/n):" +
            c.echo;
        EXPECT_TRUE(Contains(dialogue, prompt)) << testing::PrintToString(c.typed) << r.out;
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << testing::PrintToString(c.typed) << r.out;
            // Shows that the run went on past the question. The text depends on the versions set
            // in Recorder().
            EXPECT_TRUE(Contains(dialogue, "\nno need to update envcrc bakenvcrc. ")) << r.out;
        } else {
            EXPECT_EQ(r.status, 255) << testing::PrintToString(c.typed);
            // Text straight after the echo also pins the echo's end: for a bare Enter, nothing may
            // stand between "(y/n):" and the line break.
            EXPECT_TRUE(Contains(dialogue, prompt + "\r\nuser quit updating u-boot.bin!\n"))
                << r.out;
        }
        // The log is not cleared between cases, so a failure during one answer is reported for the
        // later ones too.
        EXPECT_FALSE(Contains(sim_.Log(), "Set Attributes")) << "terminal attributes not applied";
    }
}

TEST_F(Confirm, EndOfInputEndsTheAnswer) {
    // No Enter follows the "y": the end of input completes the answer. With nothing typed at all,
    // the answer is empty and counts as a refusal.
    RunResult yes = Ask("y", false);  // no terminal, input ends after "y"
    EXPECT_EQ(yes.status, 0) << yes.out;
    // Standard input is no terminal here, so setting its attributes fails and is logged, yet the
    // answer is still read.
    EXPECT_TRUE(Contains(sim_.Log(), "Set Attributes First Failed!"));
    RunResult none = Ask("", false);
    EXPECT_EQ(none.status, 255);
    EXPECT_TRUE(Contains(none.out, "user quit updating u-boot.bin!"));
}

TEST_F(Confirm, FirstStageDoesNotAsk) {
    MakePackage(pkgDir_, Recipe());
    // Standard input is empty, so a question asked here would be refused with 255, as in
    // EndOfInputEndsTheAnswer. Status 0 therefore confirms the missing prompt.
    RunResult r = sim_.Run({"-local", pkgDir_, "-c", "uboot"}, {.timeScale = 1});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "please confirm"));
}

}  // namespace
