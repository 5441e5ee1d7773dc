// Single-image mode on a simulated recorder: recording fetch clients and
// flash tools, the real writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine_recorder.h"
#include "flash/engine.h"

namespace {
using namespace enginetest;

const char kImage[] = "KERNEL-IMAGE-BYTES";  // 18 bytes

class SingleImageTest : public RecorderTest {
  protected:
    // Leaves a TFTP request ready to run with a servable image; the tests add at least the
    // UpdateType. User and password matter only to the FTP case.
    void SetUp() override {
        Recorder::Reset();
        Recorder::Write("/var/sim/served", kImage);
        request_.DebugFlag = 1;
        request_.TransType = kTransTftp;
        std::snprintf(request_.remote, sizeof request_.remote, "%s", "127.0.0.1");
        std::snprintf(request_.user, sizeof request_.user, "%s", "admin");
        std::snprintf(request_.password, sizeof request_.password, "%s", "pw-Secret1");
    }

    // Runs the mode on request_ as it stands at the call and hands back the engine's own status;
    // tests that check printed text pass a string for it.
    int Run(std::string* console = nullptr) {
        return testkit::Captured(console, [&] { return UPDATE_LoadSingleImage(&request_); });
    }

    // Journal without the daemon stop.
    static std::vector<std::string> Calls() {
        // Drops just the killall line, which is enough while Reset's plain killall is in place:
        // that tool adds no progress line of its own.
        std::vector<std::string> out;
        for (const std::string& l : Recorder::Journal()) {
            if (l != "/bin/killall daemon core") {
                out.push_back(l);
            }
        }
        return out;
    }

    // gtest builds a new fixture for each test, so changes here don't leak between tests, but they
    // do persist across the loop iterations inside one.
    UpdateRequest request_{};
};

TEST_F(SingleImageTest, TftpFetchThenEraseAndWriteOfTheFirstTypeOnly) {
    request_.UpdateType = IMAGE_UIMAGE | IMAGE_PROGRAM | IMAGE_UPDATE;
    // Has to follow the Reset in SetUp, which installs a killall that records no progress; without
    // the swap the "progress 5" line would be missing.
    PutFile(Recorder::Path("/bin/killall"), kRecordingTool, 0755);  // sees progress 5
    ASSERT_EQ(Run(), 0);
    // The whole journal is compared, so this fixes the order (stop daemons, fetch, erase, write)
    // and shows that the Program and updater bits cause no further calls.
    std::vector<std::string> expected = {
        "/bin/killall daemon core",
        "progress 5",
        "/bin/tftp -g -r uImage -l /tmp/uImage 127.0.0.1 -b 8192",
        "progress 10",
        "/bin/busybox flash_eraseall /dev/mtd4",
        "progress 40",
        "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 18 -m /tmp/uImage",
        "progress 40",
    };
    EXPECT_EQ(Recorder::Journal(), expected);
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/tmp/uImage")), kImage);  // stays in /tmp
    EXPECT_TRUE(Recorder::Logged("loadinging...."));
    EXPECT_TRUE(Recorder::Logged("loading done!"));
    // The log quotes its arguments and holds the full path under the device root, while the
    // journal shows the same path without that root.
    EXPECT_TRUE(Recorder::Logged("loading cmd: tftp -g -r 'uImage' -l '" +
                                 Recorder::Path("/tmp/uImage") + "' '127.0.0.1' -b 8192"));
}

TEST_F(SingleImageTest, NamesAndLocationsOfTheImage) {
    struct Case {
        const char* what;
        std::uint16_t type;
        std::uint16_t trans;
        const char* path;  // nullptr: PathFlag 0
        std::vector<std::string> expected;
    };
    // The table keeps a pointer into this string, so it must outlive the cases and stay
    // unmodified.
    std::string local = Recorder::Path("/mnt/img");
    const std::vector<Case> cases = {
        {"program image",
         IMAGE_PROGRAM,
         kTransTftp,
         nullptr,
         {"/bin/tftp -g -r program.img -l /tmp/program.img 127.0.0.1 -b 8192", "progress 10",
          "/bin/busybox flash_eraseall /dev/mtd5", "progress 40",
          "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 18 -m /tmp/program.img", "progress 40"}},
        {"web content and boot loader: web first",
         IMAGE_UBOOT | IMAGE_ACTIVEX,
         kTransTftpAlt,
         nullptr,
         {"/bin/tftp -g -r activex.img -l /tmp/activex.img 127.0.0.1 -b 8192", "progress 10",
          "/bin/busybox flash_eraseall /dev/mtd6", "progress 40",
          "/usr/sbin/nandwrite -o /dev/mtd6 -g 0 -l 18 -m /tmp/activex.img", "progress 40"}},
        {"server directory",
         IMAGE_UBOOT,
         kTransTftp,
         "/images",
         {"/bin/tftp -g -r /images/u-boot.bin -l /tmp/u-boot.bin 127.0.0.1 -b 8192", "progress 10",
          "/bin/busybox flash_eraseall /dev/mtd1", "progress 40",
          "/usr/sbin/nandwrite -p /dev/mtd1 -g 0 -l 18 -m /tmp/u-boot.bin", "progress 40"}},
        {"local directory: read in place",
         IMAGE_UIMAGE,
         kTransLocal,
         local.c_str(),
         {"/bin/busybox flash_eraseall /dev/mtd4", "progress 40",
          "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 18 -m /mnt/img/uImage", "progress 40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset empties /mnt and the journal, so the local image must be written after it and each
        // case sees its own calls alone.
        Recorder::Reset();
        Recorder::Write("/var/sim/served", kImage);
        Recorder::Write("/mnt/img/uImage", kImage);
        request_.UpdateType = c.type;
        request_.TransType = c.trans;
        request_.PathFlag = c.path != nullptr ? 1 : 0;
        std::snprintf(request_.path, sizeof request_.path, "%s", c.path != nullptr ? c.path : "");
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(Calls(), c.expected);
    }
}

TEST_F(SingleImageTest, FtpPasswordReachesTheClientButNotTheLog) {
    request_.UpdateType = IMAGE_UIMAGE;
    request_.TransType = kTransFtp;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(
        Recorder::CountCalls("/bin/ftpget -u admin -p pw-Secret1 127.0.0.1 /tmp/uImage uImage"), 1);
    EXPECT_TRUE(Recorder::Logged("loading cmd: ftpget -u 'admin' -p '******' '127.0.0.1' '" +
                                 Recorder::Path("/tmp/uImage") + "' 'uImage'"));
    // Searches the raw log file, so a password in any other message would fail the test too.
    EXPECT_EQ(ReadFileIfAny(Recorder::Path("/var/log/update.log")).find("pw-Secret1"),
              std::string::npos);
}

// Both ways of refusing, an unsupported type and an image without a usable size, must return -1
// with their message both logged and printed.
TEST_F(SingleImageTest, RefusedBeforeAnythingIsErased) {
    struct Case {
        const char* what;
        std::uint16_t type;
        bool localFile;  // the image exists in the local directory
        const char* content;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"configuration has no single-image form", IMAGE_CONFIG, true, kImage,
         "not support this type, please check you param!"},
        {"slave kernel on a board without one", IMAGE_SLAVE_KERNEL, true, kImage,
         "not support this type, please check you param!"},
        {"image missing: size unreadable", IMAGE_UIMAGE, false, "", "update uImage failed."},
        {"empty image", IMAGE_UIMAGE, true, "", "update uImage failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::Reset();
        if (c.localFile) {
            Recorder::Write("/mnt/img/uImage", c.content);
        }
        request_.UpdateType = c.type;
        request_.TransType = kTransLocal;
        request_.PathFlag = 1;
        std::snprintf(request_.path, sizeof request_.path, "%s",
                      Recorder::Path("/mnt/img").c_str());
        std::string console;
        EXPECT_EQ(Run(&console), -1);
        // Counts by prefix, so any applet run through /bin/busybox would show up, not just the
        // erase.
        EXPECT_EQ(Recorder::CountCalls("/bin/busybox"), 0);  // no erase
        EXPECT_EQ(Recorder::CountCalls("/usr/sbin/nandwrite"), 0);
        EXPECT_TRUE(Recorder::Logged(c.message));
        EXPECT_NE(console.find(c.message), std::string::npos);
    }
}

TEST_F(SingleImageTest, WriteFailureIsReportedAsTheKernelsWhateverTheImage) {
    request_.UpdateType = IMAGE_PROGRAM;
    // The fetch succeeds and the erase answers 3, so the mode returns the tool's status rather
    // than -1 and never reaches nandwrite.
    Recorder::Queue("busybox", "*3\n");  // every erase, each an attempt of the write
    std::string console;
    EXPECT_EQ(Run(&console), 3);
    EXPECT_TRUE(Recorder::Logged("update uImage failed."));
    EXPECT_NE(console.find("update uImage failed."), std::string::npos);
    EXPECT_EQ(Recorder::CountCalls("/usr/sbin/nandwrite"), 0);
}

TEST_F(SingleImageTest, FetchIsTriedThreeTimes) {
    request_.UpdateType = IMAGE_UIMAGE;
    // One status is used per call: two failures, then a success on the third and last try.
    Recorder::Queue("tftp", "1\n1\n0\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Recorder::CountCalls("/bin/tftp"), 3);
    EXPECT_TRUE(Recorder::Logged("loading done!"));
    EXPECT_EQ(Recorder::CountCalls("/usr/sbin/nandwrite"), 1);

    Recorder::Reset();
    Recorder::Queue("tftp", "*1\n");
    // Set after Reset, which clears it to 0.
    DaemonsKilled = 1;  // stopped earlier in this process: not again
    std::string console;
    EXPECT_EQ(Run(&console), -1);
    EXPECT_EQ(Recorder::CountCalls("/bin/tftp"), 3);
    EXPECT_EQ(Recorder::CountCalls("/bin/busybox"), 0);
    EXPECT_EQ(Recorder::CountCalls("/bin/killall"), 0);
    EXPECT_NE(console.find("load image file failed! please try again!"), std::string::npos);
    // Progress stays at the fetch stage's value, since the erase that would run at 40 is never
    // reached.
    EXPECT_EQ(Recorder::Progress(), "10");
}

}  // namespace
