// Device identity: "/.version", board type, boot-loader revision, root kind.
#include <gtest/gtest.h>

#include <cstring>

#include "devroot.h"
#include "package/identity.h"
#include "platform/command.h"

namespace pkgtest {
namespace {

// Each test puts a file into the simulated recorder, calls the updater's identity functions and
// compares the return code and every output buffer with a table row. The files stay in one device
// root shared by the whole process, so each case writes or removes its file before the call;
// otherwise it would read what the previous case left. Output buffers are filled with recognisable
// text first, which separates a value that was read from one that was left alone.
struct VersionCase {
    const char* what;
    std::string file;
    std::string pub;
    std::string inner;
    std::string date;
    std::string time;
};

TEST(Identity, VersionFile) {
    const VersionCase cases[] = {
        {"all three kinds", "PUB:V1\nINN:X2\nBUILD:2020-01-02 03:04:05\n", "V1", "X2", "2020-01-02",
         "03:04:05"},
        {"white space after the colon", "PUB:  V1 rest\nINN:\tX2\n", "V1", "X2", "pre-d", "pre-t"},
        {"prefix is case-sensitive", "pub:V1\nInn:X2\n", "pre-p", "pre-i", "pre-d", "pre-t"},
        {"no PUB line keeps the preset", "INN:X2\n", "pre-p", "X2", "pre-d", "pre-t"},
        {"prefix without a word", "PUB:V1\nPUB:   \nBUILD:\n", "V1", "pre-i", "pre-d", "pre-t"},
        {"the last occurrence wins", "PUB:V1\nPUB:V9\nINN:A\nINN:B\n", "V9", "B", "pre-d", "pre-t"},
        {"other lines ignored", "# PUB:no\n PUB:no\nXPUB:no\nPUB:V3", "V3", "pre-i", "pre-d",
         "pre-t"},
        {"build values cut to their buffers", "BUILD:2020-01-02XYZ 03:04:05.123\n", "pre-p",
         "pre-i", "2020-01-02", "03:04:05"},
        {"build with one word", "BUILD: 2021-05-06\n", "pre-p", "pre-i", "2021-05-06", "pre-t"},
        // 127 characters per read: "INN:" and 123 x, then "xxxxPUB:V7", which is no PUB line.
        {"long line read in pieces", "INN:" + std::string(127, 'x') + "PUB:V7\n", "pre-p",
         std::string(123, 'x'), "pre-d", "pre-t"},
        // The second piece begins with the prefix.
        {"piece starting with a prefix", std::string(127, 'z') + "PUB:V5\n", "V5", "pre-i", "pre-d",
         "pre-t"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDev("/.version", c.file);
        // The presets differ from each other and from any file content in the table, so a wanted
        // "pre-d" proves that the date buffer was not touched.
        char pub[128] = "pre-p";
        char inner[128] = "pre-i";
        // Ten characters and the terminator: "2020-01-02XYZ" comes back as "2020-01-02". The time
        // buffer below holds eight, so "03:04:05.123" loses its fraction.
        char date[11] = "pre-d";
        char time[9] = "pre-t";
        EXPECT_EQ(UPDATE_GetVersion(pub, inner, date, time), 0);
        EXPECT_EQ(pub, c.pub);
        EXPECT_EQ(inner, c.inner);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }
}

// Without the file the two version strings become "Unknown", while date and time keep what the
// caller put there. Callers therefore have to preset these two themselves.
TEST(Identity, NoVersionFile) {
    RemoveDev("/.version");
    char pub[128] = "pre";
    char inner[128] = "pre";
    char date[11] = "d";
    char time[9] = "t";
    Capture cap;
    EXPECT_EQ(UPDATE_GetVersion(pub, inner, date, time), -1);
    cap.Stop();
    EXPECT_STREQ(pub, "Unknown");
    EXPECT_STREQ(inner, "Unknown");
    EXPECT_STREQ(date, "d");
    EXPECT_STREQ(time, "t");
    EXPECT_TRUE(cap.Logged("open version file error"));
    EXPECT_EQ(cap.Console(), "open version file error\n");
}

// The content is ignored when present is false. The wanted text is compared on failure too,
// because the readers fill the buffer even when they return -1.
struct ProcCase {
    bool present;
    std::string content;
    int rc;
    std::string want;
};

TEST(Identity, BoardTypeAndUbootRev) {
    const ProcCase cases[] = {
        {true, "ABC\n", 0, "ABC"},
        {true, "ABC", 0, "AB"},  // the last character goes, line feed or not
        {true, "NVR-8CH-V2\nsecond line\n", 0, "NVR-8CH-V2"},
        {true, "\n", 0, ""},
        {true, "", -1, "Unknown"},
        {false, "", -1, "Unknown"},
        // 255 characters read, the last dropped, the rest cut to 127.
        {true, std::string(300, 'q') + "\n", 0, std::string(127, 'q')},
    };
    using Reader = int (*)(char*);
    // Both readers run through the same rows, so a change to one of them that the other does not
    // share fails here.
    const struct {
        const char* path;
        Reader fn;
    } readers[] = {{"/proc/board_type", UPDATE_GetBoardType},
                   {"/proc/uboot_rev", UPDATE_GetUbootRev}};
    for (const auto& r : readers) {
        for (const ProcCase& c : cases) {
            SCOPED_TRACE(std::string(r.path) + " " + (c.present ? c.content : "(none)"));
            if (c.present) {
                WriteDev(r.path, c.content);
            } else {
                // The previous row has left its file behind, and an absent file must be tested as
                // such.
                RemoveDev(r.path);
            }
            char out[128];
            // The fill contains no zero byte, so the wanted text can appear only if the reader
            // wrote both the characters and the terminator.
            std::memset(out, '#', sizeof out);
            EXPECT_EQ(r.fn(out), c.rc);
            EXPECT_EQ(std::string(out), c.want);
        }
    }
}

TEST(Identity, RootFileSystemKind) {
    // The functions return 0 for a match and -1 otherwise, so they must not be used as booleans.
    // Missing, empty and unlisted kinds such as ubifs give -1 for all three.
    struct {
        const char* cmdline;  // nullptr: no file
        int yaffs2, jffs2, squashfs;
    } cases[] = {
        {"console=ttyAMA0 root=/dev/mtdblock5 rootfstype=jffs2\n", -1, 0, -1},
        {"root=/dev/mtdblock2 rootfstype=yaffs2\n", 0, -1, -1},
        {"rootfstype=squashfs\n", -1, -1, 0},
        {"ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs\n", -1, -1, -1},
        {"", -1, -1, -1},
        {nullptr, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
        if (c.cmdline) {
            WriteDev("/proc/cmdline", c.cmdline);
        } else {
            RemoveDev("/proc/cmdline");
        }
        EXPECT_EQ(UPDATE_IsYaffs2Root(), c.yaffs2);
        EXPECT_EQ(UPDATE_IsJffs2Root(), c.jffs2);
        EXPECT_EQ(UPDATE_IsSquashfsRoot(), c.squashfs);
        // The combined query has to agree with the three single ones for the same command line.
        const RootKinds k = UPDATE_GetRootKinds();
        EXPECT_EQ(k.yaffs2, c.yaffs2);
        EXPECT_EQ(k.jffs2, c.jffs2);
        EXPECT_EQ(k.squashfs, c.squashfs);
    }
}

// The simulated init's pid file: a reboot signals only a plain number above
// 1; anything else, an out-of-range number above all, signals nobody.
TEST(Identity, RebootPidOfTheSimulatedInit) {
    const struct {
        const char* text;  // nullptr: no file
        int pid;
    } cases[] = {
        {"4242\n", 4242}, {" +17 rest", 17}, {"0042", 42},      {"2147483647", 2147483647},
        {nullptr, 0},     {"", 0},           {"1\n", 0},        {"0", 0},
        {"-5", 0},        {"abc", 0},        {"2147483648", 0}, {"7777777777777777", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
        if (c.text != nullptr) {
            WriteDev("/var/run/init.pid", c.text);
        } else {
            RemoveDev("/var/run/init.pid");
        }
        // Zero stands for "signal nobody". " +17 rest" shows that leading space, a plus sign and
        // trailing text are accepted, and "0042" is read as decimal 42, not octal.
        EXPECT_EQ(FUNC_RebootPid(), c.pid);
    }
    // The last row leaves a pid file in the shared device root; later tests in this process must
    // not find it.
    RemoveDev("/var/run/init.pid");
}

}  // namespace
}  // namespace pkgtest
