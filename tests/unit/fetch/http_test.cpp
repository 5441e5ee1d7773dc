// HTTP download against the loopback test server: sizes, error pages,
// redirects, and resume after a stall. The stalls wait for libcurl's 30 s
// low-speed abort; those cases run in a child process (fetch_http_child)
// whose clock libfaketime runs 20 times faster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fetch/fetch.h"
#include "fetch/http.h"
#include "fetch/status.h"
#include "fetch_root.h"
#include "package/copy.h"
#include "package/package.h"
#include "package/request.h"
#include "servers/servers.h"
#include "temp_dir.h"

// Drives package downloads through UPDATE_DownloadBin and UPDATE_GetPackageHead and checks what
// they leave behind: the staged package and its record, the status and rate files, the logged
// messages and the requests the server saw. The fixture serves a fresh directory holding a
// 100000-byte Program.bin, and the tests choose server behaviour through the URL path, such as
// /redirect/3/ or /stall/40000/. Tests that loop over cases run the recorder's SetUp again for
// each case, and empty the request log as well where they compare requests. Slow cases pass their
// result code back from the child through a file.
extern char** environ;

namespace {

using fetchtest::CountMessage;
using fetchtest::Exists;
using fetchtest::Messages;
using fetchtest::P;
using fetchtest::RandomBytes;
using fetchtest::ReadFile;
using fetchtest::WriteFile;

// Passed through P(), this path is the child's second argument, and the parent reads the
// download's result code back from the same file.
constexpr char kChildResult[] = "/var/sim/child.result";
// Goes into FAKETIME as "x20". It also scales the 90 s limit in DownloadInFastChild: 90 real
// seconds are 1800 s on the child's clock, so a smaller factor leaves less simulated time before
// the child is killed.
constexpr int kTimeScale = 20;

// Gives the library path for LD_PRELOAD, or an empty string when no candidate is readable. In the
// cross build branch the directory is tested and not the library itself, because $LIB is expanded
// by the dynamic linker and means nothing to access().
std::string FakeTimeLib() {
    if (access(BUILD_DIR "/sim/lib", X_OK) == 0) {
        // A cross build: the target's copy through the target's $LIB (see
        // sim/host).
        return BUILD_DIR "/sim/$LIB/libfaketimeMT.so.1";
    }
    for (const char* c : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                          "/usr/lib/arm-linux-gnueabihf/faketime/libfaketimeMT.so.1"}) {
        if (access(c, R_OK) == 0) {
            return c;
        }
    }
    // DownloadInFastChild turns the empty string into a test failure, so a machine without the
    // library does not skip the stall cases silently.
    return "";
}

// GoogleTest builds a new fixture object for each test, so directory, package and server are not
// shared between tests. Cases looped over within one test do share them and have to reset what
// they compare.
class HttpTest : public fetchtest::RecorderTest {
  protected:
    // The order matters: the directory must exist and its name be known before the server can be
    // given it. The request log lies beside the served directory, not inside it.
    void SetUp() override {
        fetchtest::RecorderTest::SetUp();
        served_ = testtmp::MakeDir("nvrh");
        pkg_ = RandomBytes(100000, 7);
        Put("Program.bin", pkg_);
        server_ = std::make_unique<testsrv::HttpServer>(served_, served_ + ".requests");
    }
    void TearDown() override {
        // The server is stopped before its directory and log are deleted, so it does not go on
        // using files that are being removed.
        server_.reset();
        std::string cmd = "rm -rf " + served_ + " " + served_ + ".requests";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        fetchtest::RecorderTest::TearDown();
    }
    // Also called while the server is running: BodySizeDecides and TransportLimits add their files
    // after SetUp has started it.
    void Put(const std::string& name, const std::string& content) const {
        WriteFile(served_ + "/" + name, content);
    }
    static std::string Stat() {
        // The marker keeps a missing file apart from an empty one when a comparison fails.
        return Exists(P(path::kDownloadStat)) ? ReadFile(P(path::kDownloadStat)) : "<absent>";
    }
    static std::string Rate() {
        return Exists(P(path::kUpdateRate)) ? ReadFile(P(path::kUpdateRate)) : "<absent>";
    }
    // Expects the end state of a download that failed or was too small.
    static void ExpectRemoved() {
        EXPECT_FALSE(Exists(P(path::kStagedPackage)));
        EXPECT_FALSE(Exists(P(path::kDownloadStat)));
        // The rate file outlives a failed download and holds 101, one more than the 100 that full
        // progress writes, while the status file is gone.
        EXPECT_EQ(Rate(), "101");
        EXPECT_EQ(UPDATE_GetWatchState().ErrCode, -1);
    }
    // UPDATE_DownloadBin in a child process with a fast clock; its result.
    int DownloadInFastChild(const std::string& url) const {
        std::string lib = FakeTimeLib();
        if (lib.empty()) {
            ADD_FAILURE() << "libfaketime is missing (scripts/install-deps)";
            // No case expects -100, so the caller's comparison fails too and cannot mistake this
            // for a download result.
            return -100;
        }
        // The child gets its own copy of the environment. The test process keeps its own
        // unchanged, and with it the real clock that the deadline below is measured on.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        std::string asan;
        if (const char* a = std::getenv("ASAN_OPTIONS")) {
            asan = std::string(a) + ":";
        }
        env.push_back("LD_PRELOAD=" + lib);
        // "+0 x20" starts the child's clock at the present time and lets it run 20 times as fast.
        env.push_back("FAKETIME=+0 x" + std::to_string(kTimeScale));
        env.push_back("FAKETIME_DONT_RESET=1");
        // The monotonic clock has to run fast too, since libcurl times its transfers with it where
        // the platform has one; otherwise each abort would take the full 30 s.
        env.push_back("DONT_FAKE_MONOTONIC=0");
        // AddressSanitizer's runtime expects to be loaded first and stops the program when a
        // preloaded library comes ahead of it.
        env.push_back("ASAN_OPTIONS=" + asan + "verify_asan_link_order=0");
        // The pointers refer to the strings inside env, so env must not grow or change from here
        // until execve has used them.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // Named strings are needed because argv takes writable char pointers, which must stay
        // valid up to execve.
        std::string program = HTTP_CHILD, a1 = url, a2 = P(kChildResult);
        char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
        // Removes the result of an earlier case, so that a child which dies before writing one
        // cannot pass with the old number.
        std::remove(P(kChildResult).c_str());
        pid_t pid = fork();
        const std::string outFile = P("/var/sim/child.out");
        if (pid == 0) {
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            execve(argv[0], argv, envp.data());
            // Reached only when execve fails. _exit leaves without running the exit handlers
            // inherited from the test process, and 127 makes the exit status check below fail.
            _exit(127);
        }
        // The fast clock turns each 30 s abort into about 1.5 s; 90 s is a
        // generous bound for a child that hangs.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, so the loop can watch the
        // deadline, polling every 50 ms. A child that overruns is killed and then waited for,
        // which leaves no zombie behind.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "download child hung";
                return -100;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child must exit with 0 even when the download fails, because the download's own code
        // travels in the result file. The silent server test, for example, expects a 4 there
        // together with exit status 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                   << ReadFile(outFile);
        std::string result = ReadFile(P(kChildResult));
        return result.empty() ? -100 : std::stoi(result);
    }

    // Also the name prefix of files beside the directory: .requests, .crt, .key and .tls-requests.
    // TearDown deletes the directory and .requests; a test that creates one of the others removes
    // it itself.
    std::string served_;
    // The bytes of Program.bin, kept for comparing with what was staged.
    std::string pkg_;
    std::unique_ptr<testsrv::HttpServer> server_;
};

TEST_F(HttpTest, CloudFetchDownloadsReadsTheHeadAndBlendsLaterReports) {
    const std::string url = server_->Url("/Program.bin");
    char head[kHeadSize], compat[kCompatSize];
    PackageCopy copy;
    // An ASSERT, because the checks below read head, compat and copy, which mean nothing if the
    // call failed.
    ASSERT_EQ(UPDATE_GetPackageHead(kTransCloud, "", "", "", plat::Dev(path::kStagedPackage),
                                    url.c_str(), head, compat, &copy),
              0);
    // The download is held once: the run's copy takes the staged file's place.
    EXPECT_EQ(ReadFile(copy.Path), pkg_);
    EXPECT_FALSE(Exists(P(path::kStagedPackage)));
    PKG_ReleaseCopy(&copy);
    // Both arrays are raw bytes without a terminator, hence the explicit lengths. The compat part
    // starts directly after the head, at offset kHeadSize.
    EXPECT_EQ(std::string(head, sizeof head), pkg_.substr(0, kHeadSize));
    EXPECT_EQ(std::string(compat, sizeof compat), pkg_.substr(kHeadSize, kCompatSize));
    EXPECT_STREQ(DownloadStat.Url, url.c_str());
    EXPECT_STREQ(DownloadStat.LocalFile, plat::Dev(path::kStagedPackage));
    EXPECT_EQ(DownloadStat.Stat, 0u);
    EXPECT_EQ(DownloadStat.DownladRate, 100u);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
    EXPECT_EQ(Rate(), "50");
    EXPECT_EQ(UPDATE_GetWatchState().Progress, 50);
    // The last field of a logged request is its range, with "-" for none; a resumed request would
    // show something like "bytes=40000-".
    EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"GET /Program.bin -"}));
    for (const auto& m : Messages()) {
        EXPECT_EQ(m.find("Http breakpoint"), std::string::npos) << m;
        EXPECT_EQ(m.find("loading"), std::string::npos) << m;
    }
    // The finished download counts as the first 50 percent and later reports fill the other half:
    // 60 gives 50 + 60/2 = 80, and 100 gives 50 + 100/2 = 100.
    UPDATE_SetProgress(60);
    EXPECT_EQ(Rate(), "80");
    UPDATE_SetProgress(100);
    EXPECT_EQ(Rate(), "100");
    EXPECT_EQ(UPDATE_GetWatchState().ErrCode, 0);
}

// A staged package is used again only with a record that names this URL and
// its size; anything else in the staging place goes before a new download.
TEST_F(HttpTest, StagedPackageIsReusedOnlyForItsOwnSource) {
    const std::string url = server_->Url("/Program.bin");
    // 20000 bytes against the 100000 of pkg_, so reading the staged file shows clearly whether it
    // was kept or fetched again.
    const std::string earlier = RandomBytes(20000, 3);
    auto record = [&](const std::string& source, std::size_t size) {
        return "transport=http\nsource=" + source + "\nsize=" + std::to_string(size) +
               "\nvalidator=\"x\"\n";
    };
    struct Case {
        const char* what;
        std::string record;  // "" : none
        bool partial;        // a partial download left beside it
        bool reused;
    };
    // The size=20000 written out in the "another transport" row has to match the length of
    // earlier; otherwise that row would be refused for its size and would say nothing about the
    // transport.
    const Case cases[] = {
        {"same URL and size", record(url, earlier.size()), false, true},
        {"no record", "", false, false},
        {"another URL", record(server_->Url("/other/Program.bin"), earlier.size()), false, false},
        {"another transport", "transport=tftp\nsource=" + url + "\nsize=20000\nvalidator=\n", false,
         false},
        {"another size", record(url, earlier.size() + 1), false, false},
        {"partial file only", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh recorder state while the server keeps running. The request log
        // belongs to this fixture, so it is emptied separately.
        fetchtest::RecorderTest::SetUp();
        WriteFile(served_ + ".requests", "");
        if (!c.partial) {
            WriteFile(P(path::kStagedPackage), earlier);
        } else {
            WriteFile(P(path::kStagedPartial), earlier);
        }
        if (!c.record.empty()) {
            WriteFile(P(path::kStagedRecord), c.record);
            chmod(P(path::kStagedRecord).c_str(), 0600);
        }
        EXPECT_EQ(UPDATE_DownloadBin(url.c_str()), 0);
        EXPECT_FALSE(Exists(P(path::kStagedPartial)));
        if (c.reused) {
            // Reuse means success without any network traffic: no request, no status file, and
            // both package and record left byte for byte as they were.
            EXPECT_TRUE(server_->Requests().empty());
            EXPECT_FALSE(Exists(P(path::kDownloadStat)));
            EXPECT_EQ(ReadFile(P(path::kStagedPackage)), earlier);
            EXPECT_EQ(ReadFile(P(path::kStagedRecord)), c.record);
        } else {
            EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"GET /Program.bin -"}));
            EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg_);
            // Only the start of the record is compared, since the validator's value comes from the
            // server. rfind with position 0 returns 0 exactly when the record begins with head.
            const std::string head = "transport=http\nsource=" + url +
                                     "\nsize=" + std::to_string(pkg_.size()) + "\nvalidator=";
            EXPECT_EQ(ReadFile(P(path::kStagedRecord)).rfind(head, 0), 0u)
                << ReadFile(P(path::kStagedRecord));
        }
    }
}

// A package that someone else could have written is never taken as ours.
TEST_F(HttpTest, StagedPackageWritableByOthersIsFetchedAgain) {
    const std::string url = server_->Url("/Program.bin");
    // "planted" is 7 bytes long and the record names this URL and size=7, so the record alone
    // would allow reuse. The package's 0666 mode is what forces the new download.
    WriteFile(P(path::kStagedPackage), "planted");
    chmod(P(path::kStagedPackage).c_str(), 0666);
    WriteFile(P(path::kStagedRecord), "transport=http\nsource=" + url + "\nsize=7\nvalidator=\n");
    chmod(P(path::kStagedRecord).c_str(), 0600);
    EXPECT_EQ(UPDATE_DownloadBin(url.c_str()), 0);
    EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg_);
    EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(HttpTest, BodySizeDecides) {
    struct Case {
        const char* name;
        std::size_t size;  // 0: not on the server (404 page)
        int result;
        const char* breakpoint;  // logged attempt failure, or ""
    };
    // The limit lies exactly between the rows: 10240 bytes are accepted, 10239 are too small. A
    // 404 ends with the same result 2, but logs its own message first.
    const Case cases[] = {
        {"10240", 10240, 0, ""},
        {"10239", 10239, 2, ""},
        {"missing", 0, 2, "Http server answered 404: not retried."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetchtest::RecorderTest::SetUp();
        std::string body = RandomBytes(c.size, 9);
        if (c.size != 0) {
            Put(c.name, body);
        }
        EXPECT_EQ(UPDATE_DownloadBin(server_->Url(std::string("/") + c.name).c_str()), c.result);
        // For rows without a breakpoint text this expects zero matches for "", so it relies on
        // CountMessage not finding an empty text in every message.
        EXPECT_EQ(CountMessage(c.breakpoint), c.breakpoint[0] != '\0' ? 1 : 0);
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(P(path::kStagedPackage)), body);
            EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
            EXPECT_EQ(Rate(), "50");
            EXPECT_EQ(CountMessage("File too small, maybe no file on website."), 0);
        } else {
            EXPECT_EQ(DownloadStat.Stat, 2u);
            EXPECT_EQ(CountMessage("File too small, maybe no file on website."), 1);
            EXPECT_EQ(CountMessage("Download failed err is[2]"), 1);
            ExpectRemoved();
        }
    }
}

TEST_F(HttpTest, ThreeRedirectsAreFollowedAFourthIsNot) {
    EXPECT_EQ(UPDATE_DownloadBin(server_->Url("/redirect/3/Program.bin").c_str()), 0);
    EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg_);
    // Three redirect answers and the package itself make four requests.
    EXPECT_EQ(server_->Requests().size(), 4u);

    fetchtest::RecorderTest::SetUp();
    WriteFile(served_ + ".requests", "");
    EXPECT_EQ(UPDATE_DownloadBin(server_->Url("/redirect/4/Program.bin").c_str()), 4);
    // Four again, by another count: the first request and three followed redirects. The fourth
    // redirect answer is received but not followed, which libcurl reports as error 47 with the
    // last HTTP status, 302.
    EXPECT_EQ(server_->Requests().size(), 4u);
    EXPECT_EQ(CountMessage("Http breakpoint transmission fails. err is 47/302"), 1);
    EXPECT_EQ(CountMessage("Fail to call curl_easy_perform, err:47"), 1);
    EXPECT_EQ(DownloadStat.Stat, 4u);
    ExpectRemoved();
}

TEST_F(HttpTest, FailedCloudFetchIsReportedByFetchAndHeadRead) {
    // A port with nothing listening: the connection is refused.
    std::string url = "http://127.0.0.1:" + std::to_string(testsrv::FreeUdpPort()) + "/x";
    char head[kHeadSize], compat[kCompatSize];
    EXPECT_EQ(UPDATE_GetPackageHead(kTransCloud, "", "", "", plat::Dev(path::kStagedPackage),
                                    url.c_str(), head, compat),
              4);
    // Error 7 is libcurl's failure to connect. The final error is logged once, the breakpoint
    // message once per attempt, with HTTP status 0 because no answer came.
    EXPECT_EQ(CountMessage("Fail to call curl_easy_perform, err:7"), 1);
    // Every attempt the budget allows, then the give-up.
    EXPECT_EQ(CountMessage("Http breakpoint transmission fails. err is 7/0"), TEST_HTTP_ATTEMPTS);
    EXPECT_EQ(CountMessage("Http download given up after " + std::to_string(TEST_HTTP_ATTEMPTS) +
                           " attempts."),
              1);
    // The pauses between: each in the upper half of a bound that doubles
    // after every attempt that brought nothing, up to the largest; random.
    int pauses = 0;
    std::vector<long> capped;
    for (const auto& m : Messages()) {
        long ms = 0;
        int next = 0, of = 0;
        // A return of 3 means all three numbers were read; other messages stop earlier and are
        // skipped.
        if (std::sscanf(m.c_str(), "Http download retried in %ld ms (attempt %d of %d).", &ms,
                        &next, &of) == 3) {
            long bound = TEST_HTTP_BACKOFF_MS;
            // Rebuilds the bound from the logged attempt number. For next = 3 the loop doubles
            // twice, giving four times TEST_HTTP_BACKOFF_MS. It stops once the maximum is reached,
            // which keeps the value small, and the line after it trims any overshoot.
            for (int k = 1; k < next && bound < TEST_HTTP_BACKOFF_MAX_MS; ++k) {
                bound *= 2;
            }
            bound = bound > TEST_HTTP_BACKOFF_MAX_MS ? TEST_HTTP_BACKOFF_MAX_MS : bound;
            EXPECT_GE(ms, bound / 2) << m;
            EXPECT_LE(ms, bound) << m;
            if (bound == TEST_HTTP_BACKOFF_MAX_MS) {
                capped.push_back(ms);
            }
            ++pauses;
        }
    }
    EXPECT_EQ(pauses, TEST_HTTP_ATTEMPTS - 1);
    // Wants at least three pauses with the same bound, since fewer could more easily be equal by
    // pure chance.
    if (capped.size() >= 3) {
        // Random within the same bound: recorders that failed together do
        // not come back together.
        EXPECT_NE(*std::min_element(capped.begin(), capped.end()),
                  *std::max_element(capped.begin(), capped.end()));
    }
    EXPECT_EQ(CountMessage("download version failed."), 1);
    EXPECT_EQ(CountMessage("Get remote bin file failed."), 2);
    ExpectRemoved();
}

TEST_F(HttpTest, StatusFileThatCannotBeSetUpStopsBeforeTheNetwork) {
    // A directory in the status file's place makes opening it for writing fail even for root, whom
    // file permissions would not stop.
    ASSERT_EQ(mkdir(P(path::kDownloadStat).c_str(), 0755), 0);
    EXPECT_EQ(UPDATE_DownloadBin(server_->Url("/Program.bin").c_str()), -1);
    // Compares the whole message list, so any additional message, such as one from a download
    // attempt, would fail the test.
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"failed to open", "failed to init download stat"}));
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_FALSE(Exists(P(path::kStagedPackage)));
}

TEST_F(HttpTest, HttpsServerWithUntrustedCertificateIsRefused) {
    const std::string cert = served_ + ".crt", key = served_ + ".key";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout " +
        key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
        // The inner scope stops this server before its certificate and key are removed. It is
        // given the same request log as server_, which is why the empty log checked below covers
        // the TLS server too.
        testsrv::HttpServer tls(served_, served_ + ".requests", cert, key);
        // Makes sure the server really speaks TLS; over plain http the download would not test the
        // certificate at all.
        ASSERT_EQ(tls.Url("/").rfind("https://", 0), 0u);
        EXPECT_EQ(UPDATE_DownloadBin(tls.Url("/Program.bin").c_str()), 4);
    }
    std::remove(cert.c_str());
    std::remove(key.c_str());
    // Error 60 is libcurl's code for a peer certificate it could not verify, as expected for a
    // self-signed one.
    EXPECT_EQ(CountMessage("Fail to call curl_easy_perform, err:60"), 1);
    EXPECT_TRUE(server_->Requests().empty());  // no request got past the handshake
    ExpectRemoved();
}

// libcurl speaks http and https only, follows https only to https, and takes
// no more than the board's flash plus 16 MiB, whether the length is announced
// or not.
TEST_F(HttpTest, TransportLimits) {
    constexpr long long kMargin = 16LL << 20;
    UPDATE_SetFlashBytes(1000);
    EXPECT_EQ(UPDATE_HttpSizeCap(), 1000 + kMargin);
    // With no flash size the cap is the margin alone, 16777216 bytes, so the file "big" exceeds it
    // by exactly one byte.
    UPDATE_SetFlashBytes(0);
    ASSERT_EQ(UPDATE_HttpSizeCap(), kMargin);
    Put("big", std::string(static_cast<std::size_t>(kMargin) + 1, 'b'));

    const std::string cert = served_ + ".crt", key = served_ + ".key";
    // This certificate has to be accepted, so it names the address as a subject alternative name,
    // which is where the host is checked.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                           "-keyout " +
                           key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    // Has a log of its own, so that plainRequests counts what reached the plain server and nothing
    // else.
    testsrv::HttpServer tls(served_, served_ + ".tls-requests", cert, key);
    // Lets the downloads accept the self-signed certificate, which the two successful rows depend
    // on. It is unset after the loop so that it does not carry over into later tests.
    setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    struct Case {
        const char* what;
        std::string url;
        int result;
        const char* logged;
        std::size_t plainRequests;  // what the plain HTTP server saw
    };
    // Error 1 is libcurl's unsupported protocol. "https to http" expects 0 plain requests because
    // the redirect is refused before the plain server is contacted; "http to https" expects 1, the
    // redirect answer itself. The oversized rows expect 1 because a refusal for size is not
    // retried.
    const Case cases[] = {
        {"https to https", tls.Url("/redirect/1/Program.bin"), 0, "", 0},
        {"file URL", "file://" + served_ + "/Program.bin", 4,
         "Fail to call curl_easy_perform, err:1", 0},
        {"https to http", tls.Url("/location?" + server_->Url("/Program.bin")), 4,
         "Fail to call curl_easy_perform, err:1", 0},
        {"http to https", server_->Url("/location?" + tls.Url("/Program.bin")), 0, "", 1},
        {"length over the cap", server_->Url("/big"), 4,
         "Http download refused: the package is larger than 16777216 bytes.", 1},
        {"no length, over the cap", server_->Url("/nolength/big"), 4,
         "Http download refused: the package is larger than 16777216 bytes.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fetchtest::RecorderTest::SetUp();
        WriteFile(served_ + ".requests", "");
        EXPECT_EQ(UPDATE_DownloadBin(c.url.c_str()), c.result);
        EXPECT_EQ(server_->Requests().size(), c.plainRequests);
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg_);
        } else {
            EXPECT_EQ(CountMessage(c.logged), 1) << c.logged;
            EXPECT_FALSE(Exists(P(path::kStagedPackage)));
            EXPECT_FALSE(Exists(P(path::kStagedPartial)));
        }
    }
    unsetenv("CURL_CA_BUNDLE");
    std::remove(cert.c_str());
    std::remove(key.c_str());
    std::remove((served_ + ".tls-requests").c_str());
}

TEST_F(HttpTest, StalledTransferResumesOrFails) {
    struct Case {
        // The numbers are offsets in the whole file, not lengths per attempt. With "20000,50000"
        // the second attempt starts at byte 20000 and stalls at 50000, having sent 30000 bytes,
        // and the third asks for bytes=50000-.
        std::string stallAt;  // bytes sent before the server goes silent, per attempt
        int result;
        std::vector<std::string> requests;
        std::vector<std::string> logged;
        bool noRanges = false;  // the server answers a ranged request with 200
    };
    // In the logged pairs, 28 is libcurl's timeout, 200 a full answer and 206 a partial one. The
    // breakpoint message also appears with code 0, when a resumed attempt completes the file.
    const Case cases[] = {
        {"40000",
         0,
         {"GET /stall/40000/Program.bin -", "GET /stall/40000/Program.bin bytes=40000-"},
         {"Http breakpoint transmission fails. err is 28/200",
          "Http breakpoint transmission fails. err is 0/206"}},
        // Each resume asks for the bytes after all the attempts so far.
        {"20000,50000",
         0,
         {"GET /stall/20000,50000/Program.bin -", "GET /stall/20000,50000/Program.bin bytes=20000-",
          "GET /stall/20000,50000/Program.bin bytes=50000-"},
         {"Http breakpoint transmission fails. err is 28/200",
          "Http breakpoint transmission fails. err is 28/206",
          "Http breakpoint transmission fails. err is 0/206"}},
        // The size test is over the whole file: a last part of 5000 bytes
        // completes it.
        {"95000",
         0,
         {"GET /stall/95000/Program.bin -", "GET /stall/95000/Program.bin bytes=95000-"},
         {"Http breakpoint transmission fails. err is 28/200",
          "Http breakpoint transmission fails. err is 0/206"}},
        // A server that ignores the range answers with the whole file: the
        // staged bytes are dropped and it is taken from byte 0.
        {"30000",
         0,
         {"GET /stall-norange/30000/Program.bin -",
          "GET /stall-norange/30000/Program.bin bytes=30000-"},
         {"Http breakpoint transmission fails. err is 28/200",
          "Http resume answered with the whole file: starting again from byte 0."},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stallAt);
        fetchtest::RecorderTest::SetUp();
        WriteFile(served_ + ".requests", "");
        std::string path =
            (c.noRanges ? "/stall-norange/" : "/stall/") + c.stallAt + "/Program.bin";
        // The download runs in another process, so DownloadStat in this one is not filled in. The
        // checks below therefore go by the files and the logs.
        EXPECT_EQ(DownloadInFastChild(server_->Url(path)), c.result);
        EXPECT_EQ(server_->Requests(), c.requests);
        for (const auto& m : c.logged) {
            EXPECT_EQ(CountMessage(m), 1) << m;
        }
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(P(path::kStagedPackage)), pkg_);
            EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
            EXPECT_EQ(Rate(), "50");
        } else {
            EXPECT_FALSE(Exists(P(path::kStagedPackage)));
            EXPECT_FALSE(Exists(P(path::kDownloadStat)));
            EXPECT_EQ(Rate(), "101");
        }
    }
}

// A server that says nothing at all: each attempt ends with the low-speed
// abort, and the download gives up once no byte has come for the time
// budget, nothing staged.
TEST_F(HttpTest, SilentServerIsRetriedUntilTheBudgetEnds) {
    EXPECT_EQ(DownloadInFastChild(server_->Url("/stall/0/Program.bin")), 4);
    auto requests = server_->Requests();
    // Attempts of 30 s each within the budget.
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(TEST_HTTP_RETRY_SECONDS / 30));
    for (const auto& r : requests) {
        // With no byte received there is nothing to resume from, so each attempt asks for the
        // whole file without a range.
        EXPECT_EQ(r, "GET /stall/0/Program.bin -");
    }
    // Every attempt times out, but the final error is logged once, after the last of them.
    EXPECT_EQ(CountMessage("Fail to call curl_easy_perform, err:28"), 1);
    EXPECT_FALSE(Exists(P(path::kStagedPackage)));
    EXPECT_FALSE(Exists(P(path::kStagedPartial)));
    EXPECT_EQ(Rate(), "101");
}

}  // namespace
