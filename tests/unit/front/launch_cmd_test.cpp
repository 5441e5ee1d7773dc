// The launch command by which one updater starts another: built whole or
// refused, never cut inside a quoted word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front/relaunch.h"
#include "platform/paths.h"
#include "support/capture.h"

namespace {

// What the command is for a directory and the words, built by hand.
std::string Expected(const std::string& quotedDir, const std::string& quotedWords) {
    // A fixed path with nothing the shell would act on is written as it is.
    const std::string busybox = plat::Dev(path::kTmpBusybox);
    return "chmod +x " + busybox + "; " + busybox + " update -local " + quotedDir + " " +
           quotedWords + " -loop";
}

struct Made {
    int result;
    std::string command;
    std::string console;
};

Made Make(const std::string& dir, const char* para) {
    char command[kLaunchCmdSize];
    std::memset(command, 'x', sizeof command);
    command[sizeof command - 1] = '\0';
    std::string out;
    int r = testkit::Captured(
        &out, [&] { return UPDATE_MakeLaunchCmd(dir.c_str(), para, command, sizeof command); });
    return {r, r == 0 ? std::string(command) : std::string(), out};
}

TEST(LaunchCommand, EachWordQuotedAndTheWholeFitsOrIsRefused) {
    // The longest plain directory that still fits: the command has exactly
    // 511 characters; one character more is refused, not cut.
    const std::size_t base = Expected("''", "'program' '-w' ").size();
    ASSERT_LT(base, kLaunchCmdSize - 1);
    const std::string longest(kLaunchCmdSize - 1 - base, 'd');
    const std::string quote = "a'b";  // quoted as 'a'\''b': three more characters
    struct Case {
        const char* name;
        std::string dir;
        const char* para;
        bool fits;
        std::string command;  // when it fits
    };
    const Case cases[] = {
        {"engine form", "/tmp/", "program  -w", true, Expected("'/tmp/'", "'program' '-w' ")},
        {"no words", "/mnt/usb/", "", true, Expected("'/mnt/usb/'", "")},
        {"shell text stays one word", "/mnt/$(id);x/", "program -web", true,
         Expected("'/mnt/$(id);x/'", "'program' '-web' ")},
        {"exactly 511", longest, "program -w", true,
         Expected("'" + longest + "'", "'program' '-w' ")},
        {"512", longest + "d", "program -w", false, ""},
        {"quoting makes it 514", longest.substr(3) + quote, "program -w", false, ""},
        {"quoting within the limit", longest.substr(6) + quote, "program -w", true,
         Expected("'" + longest.substr(6) + "a'\\''b'", "'program' '-w' ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m = Make(c.dir, c.para);
        if (c.fits) {
            EXPECT_EQ(m.result, 0);
            EXPECT_EQ(m.command, c.command);
            EXPECT_LE(m.command.size(), kLaunchCmdSize - 1);
            EXPECT_EQ(m.console, "");
        } else {
            EXPECT_EQ(m.result, -1);
            EXPECT_NE(m.console.find("Launch update cmd too long ("), std::string::npos)
                << m.console;
            EXPECT_NE(m.console.find("characters, max 511).\n"), std::string::npos) << m.console;
        }
    }
}

TEST(LaunchCommand, RefusedCommandIsNeverRun) {
    // A marker the command would create if it ran, even in part.
    const std::string marker = testing::TempDir() + "launch-cmd-ran";
    std::remove(marker.c_str());
    const std::string dir = "/x';touch " + marker + ";'" + std::string(500, 'd');
    std::string out;
    int r = testkit::Captured(&out, [&] { return UPDATE_LaunchUpdate(dir.c_str(), "program -w"); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out.find("Launch update cmd ("), std::string::npos) << out;
    EXPECT_NE(out.find("Launch update cmd too long"), std::string::npos) << out;
    EXPECT_FALSE(LaunchInProgress.load());
    EXPECT_EQ(std::remove(marker.c_str()), -1);
}

}  // namespace
