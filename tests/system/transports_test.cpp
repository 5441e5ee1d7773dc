// Check-only runs that fetch the package from real servers on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "servers/servers.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// Serves one freshly built package from a host directory over loopback TFTP, FTP or HTTP, has the
// simulated recorder's updater fetch it with -c, and judges the run by exit status, console text,
// log and command journal. A test starts its own server on that directory. The TFTP and FTP tests
// must write the server's port under /var/sim before Run, because their command line carries only
// the address; the HTTP tests pass a URL instead.
class Transports : public testing::Test {
  protected:
    void SetUp() override {
        serverRoot_ = TempDir("nvrsrv");
        chmod(serverRoot_.c_str(), 0755);  // in.tftpd serves as an unprivileged user
        PackageSpec spec;
        spec.members = {{3, Bytes(40000, 7)}, {4, Bytes(200000, 8)}};
        MakePackage(serverRoot_, spec);
    }
    // Runs after a failed ASSERT too. The server is local to the test body, so it is gone before
    // its directory is removed.
    void TearDown() override { RemoveTree(serverRoot_); }
    void ExpectStagedAndChecked(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The staged copy is removed at the end of the run; the log shows the check.
        EXPECT_TRUE(Contains(sim_.Log(), "Board Compatible")) << sim_.Log();
        EXPECT_FALSE(Contains(r.out, "Update success"));
        EXPECT_TRUE(sim_.JournalOf("reboot").empty());
    }
    // SetUp sets only the package's members, so this version and board type must suit the recipe's
    // defaults, or the run would be refused before it exits with 0.
    Sim sim_{{"--pub", "B1216P04", "--inner", "NVR-OLD", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string serverRoot_;
};

TEST_F(Transports, Tftp) {
    testsrv::TftpServer server(serverRoot_);
    sim_.Write("/var/sim/tftp.port", std::to_string(server.Port()));
    RunResult r = sim_.Run({"-tftp", "127.0.0.1", "-c", "all"}, {.timeScale = 10});
    ExpectStagedAndChecked(r);
    auto calls = sim_.JournalOf("tftp");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/bin/tftp", "-g", "-r", "Program.bin", "-l",
                                                  "/tmp/Program.bin", "127.0.0.1", "-b", "8192"}));
    EXPECT_TRUE(Contains(r.out, "loading Program.bin....\n"));
}

// The quotes would end a quoted shell argument and the semicolon would start a touch of /p inside
// the recorder, so a /p that exists afterwards means part of the password ran as a command.
TEST_F(Transports, FtpWithAHostilePassword) {
    // At most 31 characters: the request keeps no more.
    const std::string password = "p'w\";touch " + sim_.Path("/p") + ";";
    // The fixed text takes 12 characters, which leaves 19 for the path and so 17 for the
    // recorder's root. A longer temporary directory stops the test here.
    ASSERT_LE(password.size(), 31u);
    testsrv::FtpServer server(serverRoot_, "nvr", password);
    sim_.Write("/var/sim/ftp.port", std::to_string(server.Port()));
    RunResult r = sim_.Run({"-ftp", "127.0.0.1", "-u", "nvr", "-p", password, "-c", "all"},
                           {.timeScale = 10});
    ExpectStagedAndChecked(r);
    EXPECT_FALSE(sim_.Exists("/p"));
    std::string log = sim_.Log();
    EXPECT_FALSE(Contains(log, "p'w")) << log;
    EXPECT_FALSE(Contains(r.out, "p'w"));
    EXPECT_TRUE(Contains(log, "-p '******'") || Contains(log, "-p ******")) << log;
    EXPECT_EQ(sim_.JournalOf("ftpget").size(), 1u);
}

TEST_F(Transports, PathWithShellSyntaxIsOneWord) {
    testsrv::TftpServer server(serverRoot_);
    sim_.Write("/var/sim/tftp.port", std::to_string(server.Port()));
    const std::string path = "/x;touch " + sim_.Path("/pwned");
    RunResult r = sim_.Run({"-tftp", "127.0.0.1", "-path", path, "-c", "all"}, {.timeScale = 20});
    EXPECT_NE(r.status, 0);  // no such file on the server
    EXPECT_FALSE(sim_.Exists("/pwned"));
    auto calls = sim_.JournalOf("tftp");
    // Must stay an ASSERT, since the next check indexes the first call.
    ASSERT_EQ(calls.size(), 3u);                            // three attempts
    // Word 3 follows "-r". Had the path been split at the semicolon or the space, this word would
    // be shorter, such as "/x".
    EXPECT_EQ(calls[0][3], "/x;touch /pwned/Program.bin");  // one word (root stripped)
    EXPECT_TRUE(Contains(r.out, "load bin file failed! please try again!\n")) << r.out;
}

TEST_F(Transports, Skyport) {
    testsrv::HttpServer server(serverRoot_, serverRoot_ + "/requests.log");
    RunResult r =
        sim_.Run({"-skyport", server.Url("/Program.bin"), "-c", "all"}, {.timeScale = 10});
    ExpectStagedAndChecked(r);
    // The status file keeps the last record of the finished download.
    EXPECT_EQ(sim_.Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
}

TEST_F(Transports, SkyportNotFound) {
    testsrv::HttpServer server(serverRoot_, serverRoot_ + "/requests.log");
    RunResult r =
        sim_.Run({"-skyport", server.Url("/missing.bin"), "-c", "all"}, {.timeScale = 10});
    // Differs from the 255 that a missing local package gives in worker_test.cpp.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.out, "File too small, maybe no file on website.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Get remote bin file failed.\n"));
}

}  // namespace
