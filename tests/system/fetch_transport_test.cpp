// The real updater fetching a real package from real servers on loopback:
// TFTP, FTP and HTTP, in check-only runs (fetch, head, CRC of the whole
// fetched file, no flash writes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "servers/servers.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// A failed download reports progress 101 (ErrCode -1) on its own before the
// worker reports the download's code; the run ends with the download's code.
void ExpectFailedWith(const RunResult& r, int code) {
    EXPECT_EQ(r.status, code) << r.out;
}

bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

std::vector<std::string> Recorder() {
    return {"--pub", "B1216P04", "--inner", "NVR-OLD-INNER", "--board-type", "HDX-N900-16:A1-Q"};
}

// The two values of "Read head crc: A, count file crc: B." when they are equal.
bool CrcMatched(const std::string& log) {
    const std::string head = "Read head crc: ";
    const std::string mid = ", count file crc: ";
    for (const auto& line : Lines(log)) {
        std::size_t a = line.find(head);
        std::size_t b = line.find(mid);
        if (a == std::string::npos || b == std::string::npos || b < a) {
            continue;
        }
        std::string first = line.substr(a + head.size(), b - a - head.size());
        std::string second = line.substr(b + mid.size());
        if (!first.empty() && second == first + ".") {
            return true;
        }
    }
    return false;
}

std::string RecordOf(const std::string& log, const std::string& message) {
    for (const auto& line : Lines(log)) {
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return line;
        }
    }
    return "";
}

class FetchRun : public testing::Test {
  protected:
    void SetUp() override {
        served_ = TempDir("nvrsrv");
        chmod(served_.c_str(), 0755);
        PackageRecipe recipe;
        recipe.members = {
            {3, RandomBytes(70000, 1)}, {4, RandomBytes(300000, 2)}, {5, RandomBytes(5000, 3)}};
        MakePackage(served_, recipe);
        chmod((served_ + "/Program.bin").c_str(), 0644);
        pkg_ = ReadFile(served_ + "/Program.bin");
    }
    void TearDown() override { RemoveTree(served_); }
    void SetPort(const char* proto, int port) const {
        sim_.Write(std::string("/var/sim/") + proto + ".port", std::to_string(port));
    }
    RunResult Check(std::vector<std::string> args) const {
        args.push_back("-c");
        args.push_back("all");
        return sim_.Run(args, {.timeScale = 20});
    }
    // A check-only run that passed: the whole fetched file had the right CRC.
    void ExpectChecked(const RunResult& r) const {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string log = sim_.Log();
        EXPECT_TRUE(CrcMatched(log)) << log;
        EXPECT_TRUE(sim_.JournalOf("reboot").empty());
    }

    Sim sim_{Recorder()};
    std::string served_;
    std::string pkg_;
};

TEST_F(FetchRun, TftpPackagePassesItsCheck) {
    testsrv::TftpServer server(served_);
    SetPort("tftp", server.Port());
    RunResult r = Check({"-tftp", "127.0.0.1"});
    ExpectChecked(r);
    auto calls = sim_.JournalOf("tftp");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/bin/tftp", "-g", "-r", "Program.bin", "-l",
                                                  "/tmp/Program.bin", "127.0.0.1", "-b", "8192"}));
    // The main thread's lines may fall between the worker's.
    EXPECT_TRUE(Contains(r.out, "loading Program.bin....\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "done!\n")) << r.out;
}

// The fetch client's runs and the worker's pauses, in the order they
// happened: "tftp" (or "ftpget") for a run, "pause S" for a sleep of the
// update worker, S as requested.
std::vector<std::string> RunsAndPauses(const Sim& sim, const std::string& client) {
    std::vector<std::string> out;
    for (const auto& words : sim.Journal()) {
        const std::string& tool = words[0];
        if (tool.substr(tool.rfind('/') + 1) == client) {
            out.push_back(client);
        } else if (tool == "/tmp/memupdate" && words.size() == 4 && words[1] == "nanosleep" &&
                   words[3] == "thread") {
            out.push_back("pause " + words[2]);
        }
    }
    return out;
}

TEST_F(FetchRun, SilentTftpServerFailsAfterThreeRunsOneSecondApart) {
    testsrv::SilentUdp silent;
    SetPort("tftp", silent.Port());
    sim_.Write("/var/sim/tftp.timeout", "1");
    sim_.Write("/var/sim/sleeps", "");
    RunResult r = Check({"-tftp", "127.0.0.1"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(Contains(r.out, "load bin file failed! please try again!\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Get remote bin file failed.\n")) << r.out;
    // A pause of one second after every failed run, the third one included.
    const std::string pause = "pause 1.000000000";
    EXPECT_EQ(RunsAndPauses(sim_, "tftp"),
              (std::vector<std::string>{"tftp", pause, "tftp", pause, "tftp", pause}));
}

TEST_F(FetchRun, FailedRunsArePausedAndRetried) {
    const std::string pause = "pause 1.000000000";
    struct Case {
        const char* what;
        const char* client;
        std::vector<int> failures;  // queued before the servers' answers
        int status;
        std::vector<std::string> sequence;
    };
    const Case cases[] = {
        {"tftp fails once", "tftp", {1}, 0, {"tftp", pause, "tftp"}},
        {"ftpget fails once", "ftpget", {1}, 0, {"ftpget", pause, "ftpget"}},
        {"ftpget fails three times",
         "ftpget",
         {1, 1, 1},
         255,
         {"ftpget", pause, "ftpget", pause, "ftpget", pause}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(Recorder());
        const bool tftp = std::string(c.client) == "tftp";
        std::unique_ptr<testsrv::TftpServer> tftpServer;
        std::unique_ptr<testsrv::FtpServer> ftpServer;
        std::vector<std::string> args;
        if (tftp) {
            tftpServer = std::make_unique<testsrv::TftpServer>(served_);
            sim.Write("/var/sim/tftp.port", std::to_string(tftpServer->Port()));
            args = {"-tftp", "127.0.0.1"};
        } else {
            ftpServer = std::make_unique<testsrv::FtpServer>(served_, "nvr", "pw");
            sim.Write("/var/sim/ftp.port", std::to_string(ftpServer->Port()));
            args = {"-ftp", "127.0.0.1", "-u", "nvr", "-p", "pw"};
        }
        sim.Write("/var/sim/sleeps", "");
        sim.QueueStatus(c.client, c.failures);
        args.insert(args.end(), {"-c", "all"});
        RunResult r = sim.Run(args, {.timeScale = 20});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(RunsAndPauses(sim, c.client), c.sequence);
        EXPECT_EQ(Contains(r.out, "load bin file failed! please try again!\n"), c.status != 0)
            << r.out;
        if (c.status == 0) {
            EXPECT_TRUE(CrcMatched(sim.Log())) << sim.Log();
        }
    }
}

TEST_F(FetchRun, FtpWithGivenAndDefaultCredentials) {
    struct Case {
        const char* user;
        std::string password;
        std::vector<std::string> words;
    };
    const std::string odd = "x'y\";touch pwC;$(touch pwD)";
    const Case cases[] = {
        {"nvr", odd, {"-u", "nvr", "-p", odd}},
        {"admin", CONFIGURED_FTP_PASSWORD, {}},  // the defaults built into the updater
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Sim sim(Recorder());
        testsrv::FtpServer server(served_, c.user, c.password);
        sim.Write("/var/sim/ftp.port", std::to_string(server.Port()));
        std::vector<std::string> args = {"-ftp", "127.0.0.1"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.push_back("-c");
        args.push_back("all");
        RunResult r = sim.Run(args, {.timeScale = 20});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string log = sim.Log();
        if (!c.password.empty()) {  // a build may have no default password
            EXPECT_FALSE(Contains(log, c.password)) << log;
            EXPECT_FALSE(Contains(r.out, c.password)) << r.out;
        }
        EXPECT_TRUE(Contains(log, "-p '******'")) << log;
        auto calls = sim.JournalOf("ftpget");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0],
                  (std::vector<std::string>{"/bin/ftpget", "-u", c.user, "-p", "******",
                                            "127.0.0.1", "/tmp/Program.bin", "Program.bin"}));
        EXPECT_FALSE(RunHost({"/bin/sh", "-c", "ls pwC pwD 2>/dev/null"}).status == 0);
    }
}

TEST_F(FetchRun, PathWithShellSyntaxIsOneWord) {
    testsrv::TftpServer server(served_);
    SetPort("tftp", server.Port());
    const std::string path = "/x;touch " + sim_.Path("/pwned");
    RunResult r = Check({"-tftp", "127.0.0.1", "-path", path});
    EXPECT_NE(r.status, 0);  // no such file on the server
    EXPECT_FALSE(sim_.Exists("/pwned"));
    auto calls = sim_.JournalOf("tftp");
    ASSERT_EQ(calls.size(), 3u);                            // three attempts
    EXPECT_EQ(calls[0][3], "/x;touch /pwned/Program.bin");  // one word (root stripped)
    EXPECT_TRUE(Contains(r.out, "load bin file failed! please try again!\n")) << r.out;
}

class HttpRun : public FetchRun {
  protected:
    void SetUp() override {
        FetchRun::SetUp();
        server_ = std::make_unique<testsrv::HttpServer>(served_, served_ + ".requests");
    }
    void TearDown() override {
        server_.reset();
        RunHost({"/bin/rm", "-f", served_ + ".requests"});
        FetchRun::TearDown();
    }
    std::unique_ptr<testsrv::HttpServer> server_;
};

TEST_F(HttpRun, DownloadedPackagePassesItsCheck) {
    RunResult r = Check({"-skyport", server_->Url("/redirect/3/Program.bin")});
    ExpectChecked(r);
    EXPECT_EQ(sim_.Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
    EXPECT_EQ(server_->Requests().size(), 4u);
}

TEST_F(HttpRun, StalledDownloadResumesTwiceIntoAnIdenticalPackage) {
    // Each stall takes libcurl's 30 s low-speed abort, 1.5 s on the fast
    // clock. The second resume starts after the bytes of both attempts.
    RunResult r = Check({"-skyport", server_->Url("/stall/100000,250000/Program.bin")});
    ExpectChecked(r);
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 28/200\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 28/206\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 0/206\n")) << r.out;
    EXPECT_EQ(server_->Requests(),
              (std::vector<std::string>{"GET /stall/100000,250000/Program.bin -",
                                        "GET /stall/100000,250000/Program.bin bytes=100000-",
                                        "GET /stall/100000,250000/Program.bin bytes=250000-"}));
    EXPECT_EQ(sim_.Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
}

TEST_F(HttpRun, ErrorPageIsTooSmall) {
    RunResult r = Check({"-skyport", server_->Url("/no/such/Program.bin")});
    ExpectFailedWith(r, 2);
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 0/404\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "File too small, maybe no file on website.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "download version failed.\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Get remote bin file failed.\n")) << r.out;
    EXPECT_FALSE(sim_.Exists("/tmp/download_stat.log"));
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
}

// Attempts of 30 s each (the low-speed abort) until no byte has come for the
// time budget; the updater with the tests' short budget.
TEST_F(HttpRun, StallBeforeTheFirstByteFails) {
    // Run from the recorder, as there: a path in the build tree may not fit
    // the buffer the updater reads its own path into.
    ASSERT_TRUE(sim_.InstallUpdater(UPDATE_FAST_RETRY));
    RunResult r = sim_.Run({"-skyport", server_->Url("/stall/0/Program.bin"), "-c", "all"},
                           {.timeScale = 20});
    ExpectFailedWith(r, 4);
    EXPECT_TRUE(Contains(r.out, "Fail to call curl_easy_perform, err:28")) << r.out;
    EXPECT_EQ(server_->Requests().size(), static_cast<std::size_t>(TEST_HTTP_RETRY_SECONDS / 30));
    EXPECT_FALSE(sim_.Exists("/tmp/download_stat.log"));
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
}

TEST_F(HttpRun, WithoutLibcurlTheDownloadFailsBeforeAnythingIsFetched) {
    // libcurl is loaded only for a download; an updater that cannot load it
    // says so and stages nothing.
    ASSERT_TRUE(sim_.InstallUpdater(UPDATE_WITHOUT_CURL));
    RunResult r =
        sim_.Run({"-skyport", server_->Url("/Program.bin"), "-c", "all"}, {.timeScale = 20});
    EXPECT_NE(r.status, 0);
    const std::string message = std::string("cannot load ") + UPDATE_WITHOUT_CURL_LIBRARY + ": ";
    EXPECT_TRUE(Contains(r.out, message)) << r.out;
    EXPECT_NE(RecordOf(sim_.Log(), "No such file or directory"), "") << sim_.Log();
    EXPECT_TRUE(Contains(sim_.Log(), message)) << sim_.Log();
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
    EXPECT_FALSE(sim_.Exists("/tmp/download_stat.log"));
}

}  // namespace
