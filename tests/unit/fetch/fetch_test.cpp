// Package fetch over TFTP and FTP against real servers, the local package,
// the head read and the checks on where a package lies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstring>
#include <optional>
#include <string>

#include "fetch/fetch.h"
#include "fetch_root.h"
#include "package/copy.h"
#include "package/package.h"
#include "package/request.h"
#include "platform/command.h"
#include "platform/sys.h"
#include "servers/servers.h"
#include "support/clock.h"

namespace {

using fetchtest::CountMessage;
using fetchtest::Exists;
using fetchtest::JournalOf;
using fetchtest::Messages;
using fetchtest::P;
using fetchtest::RandomBytes;
using fetchtest::ReadFile;
using fetchtest::WriteFile;

// The package head and compatibility list (package/package.h).
constexpr std::size_t kHead = kHeadSize;
constexpr std::size_t kCompat = kCompatSize;

// The buffers have exactly the sizes the call fills and are not terminated strings, so comparisons
// need an explicit length.
struct Head {
    char head[kHead];
    char compat[kCompat];
    std::string copied;
};

// A served directory under the test recorder's host side.
class ServedDir {
  public:
    // Opens the directory to other users; Put() does the same for each file and for the directory
    // directly above it.
    ServedDir() { chmod(Dir().c_str(), 0755); }
    const std::string& Dir() const { return tree_.Path(); }
    void Put(const std::string& name, const std::string& content) const {
        std::string full = Dir() + "/" + name;
        // Quotes inside $( ) are read on their own, so the quoted name can stand within the outer
        // double quotes.
        std::string cmd = "mkdir -p \"$(dirname " + plat::ShellQuote(full) + ")\"";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        WriteFile(full, content);
        chmod(full.c_str(), 0644);
        chmod((full.substr(0, full.rfind('/'))).c_str(), 0755);
    }

  private:
    // Tests declare the ServedDir before the server that uses its path, so the directory outlives
    // the server.
    testkit::TempTree tree_{"nvrs"};
};

// The fetch tests' process runs on the test clock: the updater's pauses
// take no real time.
[[maybe_unused]] const bool g_fakeClock = (testkit::InstallFakeClock(), true);

// Joins the fresh recorder of RecorderTest with helpers for fetching a package head from a server
// on the local host. Several tests call SetUp() again in mid-test to get an empty log for the next
// case.
class FetchTest : public fetchtest::RecorderTest {
  protected:
    void SetUp() override {
        fetchtest::RecorderTest::SetUp();
        // Pauses() is compared with exact lists, so pauses of earlier tests must not remain in it.
        testkit::ForgetPauses();
    }
    static void SetPort(const char* proto, int port) {
        WriteFile(P(std::string("/var/sim/") + proto + ".port"), std::to_string(port));
    }
    // The head of a fetched package; the run's copy of it in h->copied.
    static int GetHead(std::uint16_t trans, const char* user, const char* password,
                       const std::string& remoteFile, Head* h) {
        // The filler makes missing zero padding visible: where a package is too short,
        // ExpectHeadOf() wants zeros, and an untouched byte would still be 0x5A.
        std::memset(h->head, 0x5A, sizeof h->head);
        std::memset(h->compat, 0x5A, sizeof h->compat);
        PackageCopy copy;
        int r = UPDATE_GetPackageHead(trans, "127.0.0.1", user, password, remoteFile.c_str(), "",
                                      h->head, h->compat, &copy);
        // The copy is read before PKG_ReleaseCopy() gives it up. The release also runs after a
        // failed fetch, so `copy` is passed to it either way.
        h->copied = r == 0 ? ReadFile(copy.Path) : "";
        PKG_ReleaseCopy(&copy);
        return r;
    }
    // A fetched package is held once: its copy takes the staged file's place.
    static void ExpectCopied(const std::string& pkg, const Head& h) {
        EXPECT_EQ(h.copied, pkg);
        EXPECT_FALSE(Exists(P(path::kStagedPackage)));
    }
    static void ExpectHeadOf(const std::string& pkg, const Head& h) {
        // The expected buffers start as zeros and are overlaid with what the package holds. A
        // package of kHead + 10 bytes fills the head, puts 10 bytes into the compatibility list
        // and leaves the rest zero.
        std::string head(kHead, '\0'), compat(kCompat, '\0');
        head.replace(0, std::min(pkg.size(), kHead), pkg.substr(0, kHead));
        // substr() throws when its start lies past the end, so a package shorter than the head
        // must not get there.
        if (pkg.size() > kHead) {
            std::string rest = pkg.substr(kHead, kCompat);
            compat.replace(0, rest.size(), rest);
        }
        EXPECT_EQ(std::string(h.head, kHead), head);
        EXPECT_EQ(std::string(h.compat, kCompat), compat);
    }
};

TEST_F(FetchTest, CommandLinesQuoteEveryRequestValue) {
    const std::string root = fetchtest::DeviceRoot();
    // The test recorder's root is a plain word (mkdtemp), so its fixed paths
    // are written unquoted.
    const std::string tail = " 2>>" + root + "/var/log/update.log";
    struct Case {
        std::uint16_t trans;
        const char* remote;
        const char* user;
        const char* password;
        const char* file;
        std::string expected;
    };
    // TFTP has no login, so the user and password of the first row do not appear in its command.
    // In the FTP row the quote in ad'min closes the word, is added as \' and opens the word again.
    // The two transports without a fetch succeed with an empty command.
    const Case cases[] = {
        {kTransTftp, "10.1.2.3", "admin", "pw", "Program.bin",
         "mkdir -p " + root + "/tmp;tftp -g -r 'Program.bin' -l " + root +
             "/tmp/Program.bin '10.1.2.3' -b 8192" + tail},
        {kTransTftpAlt, "10.1.2.3", "", "", "a b/Program.bin",
         "mkdir -p " + root + "/tmp;tftp -g -r 'a b/Program.bin' -l " + root +
             "/tmp/Program.bin '10.1.2.3' -b 8192" + tail},
        {kTransFtp, "10.1.2.3", "ad'min", "p;w$(x)", "/pkg/Program.bin",
         "mkdir -p " + root + "/tmp;ftpget -u 'ad'\\''min' -p 'p;w$(x)' '10.1.2.3' " + root +
             "/tmp/Program.bin '/pkg/Program.bin'" + tail},
        {kTransLocal, "", "", "", "/mnt/usb/Program.bin", ""},
        {kTransOnDevice, "", "", "", "/mnt/usb/Program.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        char cmd[512];
        // The filler shows whether the call terminates its text, which matters most for the rows
        // that expect an empty string.
        std::memset(cmd, 'x', sizeof cmd);
        EXPECT_EQ(
            UPDATE_MakeFetchCmd(c.trans, c.remote, c.user, c.password, c.file, "", cmd, sizeof cmd),
            0);
        EXPECT_EQ(std::string(cmd), c.expected);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(FetchTest, OverlongCommandIsRefusedNotCut) {
    // The file name has 412 characters and the other fixed text brings the command to 501, with
    // the recorder's root added three times. That is more than the 511 characters that fit beside
    // the terminator.
    std::string file(400, 'q');
    file += "/Program.bin";
    char cmd[512];
    EXPECT_EQ(
        UPDATE_MakeFetchCmd(kTransTftp, "10.1.2.3", "", "", file.c_str(), "", cmd, sizeof cmd), -1);
    EXPECT_STREQ(cmd, "");
    // The refusal ends the fetch at once: one message, no run of the client and no retries.
    EXPECT_EQ(UPDATE_GetRemoteBin(kTransTftp, "10.1.2.3", "", "", file.c_str(), ""), -1);
    EXPECT_EQ(CountMessage("Get remote bin file failed."), 1);
    EXPECT_TRUE(JournalOf("tftp").empty());
}

TEST_F(FetchTest, TftpFetchesThePackageAndReadsItsHead) {
    ServedDir served;
    const std::string pkg = RandomBytes(100000, 1);
    served.Put("Program.bin", pkg);
    served.Put("sub dir/Program.bin", pkg.substr(0, 3000));
    testsrv::TftpServer server(served.Dir());
    SetPort("tftp", server.Port());

    Head h;
    ASSERT_EQ(GetHead(kTransTftp, "", "", "Program.bin", &h), 0);
    ExpectCopied(pkg, h);
    // Where it came from, so that no later run takes it for another source.
    EXPECT_EQ(ReadFile(P(path::kStagedRecord)),
              "transport=tftp\nsource=127.0.0.1 Program.bin\nsize=100000\nvalidator=\n");
    ExpectHeadOf(pkg, h);
    auto calls = JournalOf("tftp");
    ASSERT_EQ(calls.size(), 1u);
    // The shell has removed the quotes by the time the client records its arguments, so the name
    // stands bare. The journal leaves out the recorder's root.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-g", "-r", "Program.bin", "-l",
                                                  "/tmp/Program.bin", "127.0.0.1", "-b", "8192"}));
    auto msgs = Messages();
    // The first four messages are indexed below, so their number is asserted first; later ones are
    // left open. Only the start of the logged command is compared.
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], "loading Program.bin....");
    EXPECT_EQ(msgs[1].rfind("loading cmd: mkdir -p ", 0), 0u) << msgs[1];
    EXPECT_EQ(msgs[2], "done!");
    EXPECT_EQ(msgs[3], "open file:" + P(path::kStagedPackage));

    // A name with a blank in a package directory on the server.
    Head h2;
    // The first package is no longer in the staging place, as ExpectCopied() has checked, so this
    // one has to come from the server.
    ASSERT_EQ(GetHead(kTransTftp, "", "", "sub dir/Program.bin", &h2), 0);
    ExpectCopied(pkg.substr(0, 3000), h2);
    ExpectHeadOf(pkg.substr(0, 3000), h2);
}

TEST_F(FetchTest, TftpServerThatNeverAnswersFailsAfterThreeRunsAndPauses) {
    // Waits for real for three client timeouts of 1 s; the three 1 s pauses
    // pass on the test clock.
    testsrv::SilentUdp silent;
    SetPort("tftp", silent.Port());
    // Shortens the client's own timeout to one second; SetUp() removes the file again for the next
    // test.
    WriteFile(P("/var/sim/tftp.timeout"), "1");
    // What an earlier run left in the staging place goes before the fetch.
    WriteFile(P(path::kStagedPackage), "left by an earlier run");
    WriteFile(P(path::kStagedPartial), "partial");
    const std::uint64_t start = plat::MonotonicMillis();
    Head h;
    EXPECT_EQ(GetHead(kTransTftp, "", "", "Program.bin", &h), -1);
    EXPECT_FALSE(Exists(P(path::kStagedPackage)));
    EXPECT_FALSE(Exists(P(path::kStagedPartial)));
    // The reading comes from the test clock, which three pauses of 1000 ms move on by at least
    // 3000.
    EXPECT_GE(plat::MonotonicMillis() - start, 3000u);  // one pause after each run
    EXPECT_EQ(testkit::Pauses(), (std::vector<unsigned>{1000, 1000, 1000}));
    EXPECT_EQ(JournalOf("tftp").size(), 3u);
    EXPECT_GE(silent.Drain(), 3);  // every run really asked the server
    auto msgs = Messages();
    ASSERT_GE(msgs.size(), 4u);
    // Giving up is logged once after the last run, followed by the caller's own message.
    EXPECT_EQ(msgs[msgs.size() - 2], "load bin file failed! please try again!");
    EXPECT_EQ(msgs.back(), "Get remote bin file failed.");
    EXPECT_EQ(CountMessage("done!"), 0);
}

TEST_F(FetchTest, TftpSucceedingOnTheSecondRun) {
    ServedDir served;
    const std::string pkg = RandomBytes(20000, 2);
    served.Put("Program.bin", pkg);
    testsrv::TftpServer server(served.Dir());
    SetPort("tftp", server.Port());
    // The queue holds a single status, so the first call fails with 1 and the second does its real
    // work against the server.
    fetchtest::WriteFile(P("/var/sim/status/tftp"), "1\n");  // the first run fails
    const std::uint64_t start = plat::MonotonicMillis();
    EXPECT_EQ(UPDATE_GetRemoteBin(kTransTftp, "127.0.0.1", "", "", "Program.bin", ""), 0);
    EXPECT_GE(plat::MonotonicMillis() - start, 1000u);
    // One failed run means one pause; none follows the run that succeeds.
    EXPECT_EQ(testkit::Pauses(), std::vector<unsigned>{1000});
    EXPECT_EQ(JournalOf("tftp").size(), 2u);
    EXPECT_EQ(CountMessage("done!"), 1);
    EXPECT_EQ(CountMessage("load bin file failed! please try again!"), 0);
    // UPDATE_GetRemoteBin() by itself leaves the package in the staging place. It is
    // UPDATE_GetPackageHead() that takes it from there into the run's copy.
    EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg);
}

TEST_F(FetchTest, FtpPasswordIsNeverLoggedNorRunAsShell) {
    ServedDir served;
    const std::string pkg = RandomBytes(50000, 3);
    served.Put("pkg dir/Program.bin", pkg);
    // Commands hidden in the password would touch files in the working
    // directory; the password fits the request's 31 characters.
    ServedDir cwd;
    // Moves the process into a directory for as long as the object lives and goes back in the
    // destructor.
    struct InDir {
        char old[4096];
        explicit InDir(const std::string& dir) {
            EXPECT_NE(getcwd(old, sizeof old), nullptr);
            EXPECT_EQ(chdir(dir.c_str()), 0);
        }
        ~InDir() { EXPECT_EQ(chdir(old), 0); }
    };
    // The optional allows going back right after the fetch, before an ASSERT can leave the test.
    // std::in_place matters: building it from a temporary InDir would run the temporary's
    // destructor and change back at once.
    std::optional<InDir> inDir(std::in_place, cwd.Dir());
    // These 29 characters hold both kinds of quote, a command separator and both forms of command
    // substitution.
    const std::string password = "q'\";touch pwA;$(touch pwB)`:`";
    ASSERT_LE(password.size(), 31u);
    testsrv::FtpServer server(served.Dir(), "nvr", password);
    SetPort("ftp", server.Port());

    Head h;
    int r = GetHead(kTransFtp, "nvr", password.c_str(), "pkg dir/Program.bin", &h);
    inDir.reset();
    // The server knows only the real password, so success shows that it arrived whole, although
    // the log and the journal show asterisks.
    ASSERT_EQ(r, 0);
    ExpectCopied(pkg, h);
    ExpectHeadOf(pkg, h);
    EXPECT_FALSE(Exists(cwd.Dir() + "/pwA"));
    EXPECT_FALSE(Exists(cwd.Dir() + "/pwB"));
    std::string log = ReadFile(P(path::kUpdateLog));
    // "touch" occurs only in the password, so finding it anywhere in the log means that part of
    // the password was written there.
    EXPECT_EQ(log.find("touch"), std::string::npos) << log;
    EXPECT_NE(log.find("-p '******'"), std::string::npos) << log;
    auto calls = JournalOf("ftpget");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-u", "nvr", "-p", "******", "127.0.0.1",
                                                  "/tmp/Program.bin", "pkg dir/Program.bin"}));
    EXPECT_EQ(ReadFile(P("/var/log/devsim.journal")).find("touch"), std::string::npos);
}

TEST_F(FetchTest, FtpWrongPasswordFailsThreeTimes) {
    ServedDir served;
    served.Put("Program.bin", RandomBytes(20000, 4));
    testsrv::FtpServer server(served.Dir(), "nvr", "right");
    SetPort("ftp", server.Port());
    EXPECT_EQ(UPDATE_GetRemoteBin(kTransFtp, "127.0.0.1", "nvr", "wrong", "Program.bin", ""), -1);
    // A refused login is retried like any other failure: three runs, then one closing message.
    EXPECT_EQ(JournalOf("ftpget").size(), 3u);
    EXPECT_EQ(CountMessage("load bin file failed! please try again!"), 1);
}

TEST_F(FetchTest, LocalPackageIsReadWhereItLies) {
    // The sizes lie on and around the borders of the two buffers: nothing at all, a head without a
    // list, a list begun with 10 bytes, both exactly full, and a longer package.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, kHead, kHead + 10, kHead + kCompat,
                             std::size_t{70000}}) {
        SCOPED_TRACE(size);
        // Messages are counted exactly below, so each size needs an empty log.
        SetUp();
        const std::string pkg = RandomBytes(size, 5);
        ASSERT_EQ(std::system(("mkdir -p " + P("/mnt/usb")).c_str()), 0);
        WriteFile(P("/mnt/usb/Program.bin"), pkg);
        Head h;
        ASSERT_EQ(GetHead(kTransLocal, "", "", P("/mnt/usb/Program.bin"), &h), 0);
        ExpectHeadOf(pkg, h);
        EXPECT_EQ(CountMessage("loading Program.bin...."), 0);
        EXPECT_EQ(CountMessage("open file:" + P("/mnt/usb/Program.bin")), 1);
        EXPECT_TRUE(fetchtest::ReadFile(P("/var/log/devsim.journal")).empty());
        EXPECT_FALSE(Exists(P(path::kStagedPackage)));
    }
}

TEST_F(FetchTest, MissingLocalPackageFails) {
    Head h;
    EXPECT_EQ(GetHead(kTransLocal, "", "", P("/mnt/none/Program.bin"), &h), -1);
    auto msgs = Messages();
    ASSERT_FALSE(msgs.empty());
    // The message ends with the system's error text, so errno has to last from the failed open
    // until it is logged.
    EXPECT_EQ(msgs.back(), "Get version failed (error No such file or directory)");
}

TEST_F(FetchTest, BinDirIsThePartBeforeTheFirstPackageName) {
    struct Case {
        const char* path;
        std::size_t size;
        int result;
        const char* dir;
        // nullptr goes with success, an empty string with a failure that logs nothing, and other
        // text must occur in the one message logged.
        const char* message;
    };
    const std::string longDir(512, 'd');
    const std::string longPath = "/" + longDir + "/Program.bin";
    // The directory ends before the first "Program.bin" in the path, even when that is part of a
    // directory name: /a/Program.bin.d/Program.bin gives /a/. A bare file name gives ".". "/ab/"
    // needs 5 bytes with its terminator, so size 5 works and size 4 is refused with a maximum of
    // 3. Sizes 1 and 0 fail without a message.
    const Case cases[] = {
        {"Program.bin", 512, 0, ".", nullptr},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", nullptr},
        {"/mnt/usb//Program.bin", 512, 0, "/mnt/usb//", nullptr},
        {"/a/Program.bin.d/Program.bin", 512, 0, "/a/", nullptr},
        {"/mnt/usb/package.bin", 512, -1, nullptr,
         "update invalid bin file /mnt/usb/package.bin (no Program.bin)."},
        {"/ab/Program.bin", 4, -1, nullptr,
         "update invalid bin file /ab/Program.bin (unexpected size 4, max 3)."},
        {"/ab/Program.bin", 5, 0, "/ab/", nullptr},
        {"/ab/Program.bin", 1, -1, nullptr, ""},
        {"/ab/Program.bin", 0, -1, nullptr, ""},
        {longPath.c_str(), 512, -1, nullptr, "max 511"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path).substr(0, 40) + " size " + std::to_string(c.size));
        SetUp();
        // Larger than the biggest size passed in, which is 512.
        char buf[600];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(UPDATE_GetBinDir(c.path, buf, c.size), c.result);
        auto msgs = Messages();
        // The result is tested first because `message` is nullptr in the successful rows and must
        // not be read there.
        if (c.result == 0) {
            EXPECT_STREQ(buf, c.dir);
            EXPECT_TRUE(msgs.empty());
        } else if (c.message[0] == '\0') {
            EXPECT_TRUE(msgs.empty());
        } else {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_NE(msgs[0].find(c.message), std::string::npos) << msgs[0];
        }
    }
}

TEST_F(FetchTest, RelocationDependsOnPathAndFileSystem) {
    struct statfs disk {};
    ASSERT_EQ(statfs(P("/mnt").c_str(), &disk), 0);
    // Keeps the low 32 bits, since f_type can be a signed type and a number with its top bit set,
    // such as 0x858458f6, would be widened with ones.
    const bool rootOnRam = (static_cast<unsigned long>(disk.f_type) & 0xFFFFFFFFUL) == 0x01021994UL;
    WriteFile(P("/mnt/Program.bin"), "x");
    // The process id keeps test processes that run at the same time from using one file. It lies
    // outside the recorder, so SetUp() does not clear it and the test removes it itself.
    WriteFile("/dev/shm/nvr-fetch-" + std::to_string(getpid()), "x");
    const std::string shm = "/dev/shm/nvr-fetch-" + std::to_string(getpid());

    // The staging path itself: no file system query, even for a missing file.
    EXPECT_EQ(UPDATE_NeedRelocate(plat::Dev(path::kStagedPackage)), 0);
    EXPECT_TRUE(Messages().empty());

    // The two answers run opposite ways: 1 from the file system check means the file may stay, so
    // UPDATE_NeedRelocate() gives 0.
    EXPECT_EQ(UPDATE_CheckFileFs(shm.c_str()), 1);
    EXPECT_EQ(UPDATE_NeedRelocate(shm.c_str()), 0);
    EXPECT_TRUE(Messages().empty());
    std::remove(shm.c_str());

    // When the host keeps the recorder itself on a RAM file system, /mnt/Program.bin would not
    // need moving, so this half is left out.
    if (!rootOnRam) {
        EXPECT_EQ(UPDATE_CheckFileFs(P("/mnt/Program.bin").c_str()), 0);
        EXPECT_EQ(UPDATE_NeedRelocate(P("/mnt/Program.bin").c_str()), 1);
        char expected[256];
        std::snprintf(expected, sizeof expected,
                      "update file %s in fs 0x%lx (neither 0x1021994 nor 0x858458f6).",
                      P("/mnt/Program.bin").c_str(),
                      static_cast<unsigned long>(disk.f_type) & 0xFFFFFFFFUL);
        // The message appears twice because UPDATE_NeedRelocate() runs the same check that was
        // called directly one line earlier.
        EXPECT_EQ(Messages(), (std::vector<std::string>{expected, expected}));
    }
    SetUp();
    // A file system that cannot be queried also leads to relocation, after one message with the
    // error text.
    EXPECT_EQ(UPDATE_NeedRelocate(P("/mnt/none/Program.bin").c_str()), 1);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"update check fs of file " + P("/mnt/none/Program.bin") +
                                        " error No such file or directory."}));
}

}  // namespace
