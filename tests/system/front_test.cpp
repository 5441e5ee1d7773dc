// The run sequence of the real binary on a simulated recorder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "servers/servers.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using simtest::Contains;
using simtest::RunOptions;
using simtest::RunResult;
using simtest::Sim;

TEST(RunSequence, NoArgumentsPrintsUsageAndExits255) {
    Sim sim;
    RunResult r = sim.Run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("Update " CONFIGURED_VERSION_TEXT "\nupdate software of device.\n\n", 0),
              0u)
        << r.out;
    EXPECT_FALSE(sim.Exists("/var/log/update.log"));
}

TEST(RunSequence, InformationModesEndBeforeTheLogIsOpened) {
    Sim sim({"--pub", "B1216P04", "--inner", "INN-7", "--build", "2025-05-06 07:08:09",
             "--board-type", "HDX-N900-16:A1-Q", "--uboot-rev", "V158"});
    const std::string report =
        "Current version: B1216P04\nInerversion: INN-7\nBoard type: HDX-N900-16:A1-Q\n"
        "Uboot version: V158\nBuild date: 2025-05-06 07:08:09\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"-v"}, report},
        {{"update", "-v"}, report},  // applet name, then the nested update handles -v
        {{"-i"}, "Inerversion: INN-7\n"},
        {{"-tftp", "1.2.3.4", "-i", "-c"}, "Inerversion: INN-7\n"},
    };
    for (const auto& c : cases) {
        RunResult r = sim.Run(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    RunResult h = sim.Run({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(Contains(h.out, "        -help     print help\n"));
    EXPECT_FALSE(sim.Exists("/var/log/update.log"));
    EXPECT_FALSE(sim.Exists("/tmp/memupdate"));   // info modes never relocate
    EXPECT_TRUE(sim.JournalOf("pidof").empty());  // nor check for other runs
}

TEST(RunSequence, UnreadableIdentityReadsUnknown) {
    Sim sim({"--no-version"});
    std::remove(sim.Path("/proc/board_type").c_str());
    RunResult r = sim.Run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Contains(r.out, "open version file error\n"));
    EXPECT_TRUE(
        Contains(r.out, "Current version: Unknown\nInerversion: Unknown\nBoard type: Unknown\n"))
        << r.out;
}

TEST(RunSequence, ApplyRunRelocatesToTheSelfCopyAndLogsTheStart) {
    Sim sim;
    RunResult r = sim.Run({"-local", "/nonexistent-dir", "-c", "program"}, {.timeScale = 20});
    // A check-only run against a missing package fails without rebooting.
    EXPECT_NE(r.status, 0);
    ASSERT_TRUE(sim.Exists("/tmp/memupdate"));
    EXPECT_EQ(simtest::ReadFile(UPDATE_BINARY), sim.Read("/tmp/memupdate"));
    auto messages = simtest::LogMessages(sim.Log());
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "Start update process: " + sim.Updater() + " -local /nonexistent-dir -c program ");
    EXPECT_EQ(messages[1],
              "TransType:3, UpdateType:66, ForceFlag:0, remote:, user:admin, password:******");
    EXPECT_TRUE(sim.JournalOf("reboot").empty());
    EXPECT_EQ(sim.Read("/proc/rmc/test"), "");
}

TEST(RunSequence, TheBuiltInPasswordReachesNeitherLogNorConsole) {
    const std::string password = CONFIGURED_FTP_PASSWORD;
    if (password.empty()) {
        GTEST_SKIP() << "this build has no default FTP password (UPDATE_FTP_DEFAULT_PASSWORD)";
    }
    Sim sim;
    RunResult r = sim.Run({"-local", "/nonexistent-dir", "-c", "program"}, {.timeScale = 20});
    EXPECT_TRUE(Contains(sim.Log(), "password:******")) << sim.Log();
    EXPECT_FALSE(Contains(sim.Log(), password));
    EXPECT_FALSE(Contains(r.out, password));
    EXPECT_FALSE(Contains(r.err, password));
}

// What the process list showed of the updater's processes during a run:
// every process whose executable is one of `images` is looked at every few
// milliseconds until Stop().
class UpdaterWatch {
  public:
    explicit UpdaterWatch(std::vector<std::string> images)
        : images_(std::move(images)), thread_([this] { Loop(); }) {}
    ~UpdaterWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    struct Sample {
        std::string cmdline;    // NULs as blanks
        std::string coreLimit;  // soft and hard "Max core file size"
    };
    // By pid and image (an exec keeps the pid), in the order seen.
    std::map<std::pair<int, std::string>, std::vector<Sample>> seen;

  private:
    void Loop() {
        while (!stop_) {
            if (DIR* d = opendir("/proc")) {
                while (dirent* e = readdir(d)) {
                    if (int pid = std::atoi(e->d_name); pid > 0) {
                        Look(pid);
                    }
                }
                closedir(d);
            }
            usleep(2000);
        }
    }
    void Look(int pid) {
        const std::string dir = "/proc/" + std::to_string(pid);
        char exe[4096];
        ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        std::string image = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
        bool ours = false;
        for (const auto& i : images_) {
            ours = ours || image == i;
        }
        if (!ours) {
            return;
        }
        // The process may end between the listing and these reads.
        std::string cmdline, limits;
        try {
            cmdline = simtest::ReadFile(dir + "/cmdline");
            limits = simtest::ReadFile(dir + "/limits");
        } catch (const std::runtime_error&) {
            return;
        }
        if (cmdline.empty()) {
            return;  // gone meanwhile
        }
        for (char& c : cmdline) {
            c = c == '\0' ? ' ' : c;
        }
        Sample look{cmdline, ""};
        for (const auto& line : simtest::Lines(limits)) {
            if (line.rfind("Max core file size", 0) == 0) {
                std::istringstream words(line.substr(std::string("Max core file size").size()));
                std::string soft, hard;
                words >> soft >> hard;
                look.coreLimit = soft + " " + hard;
            }
        }
        if (look.coreLimit.empty()) {
            return;  // gone before its limits were read
        }
        seen[{pid, image}].push_back(look);
    }

    std::vector<std::string> images_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The FTP password given with -p: the updater takes it out of its argument
// vector once parsed and hands it to its self copy through a pipe, so no
// updater process shows it in the process list while the run goes on, and
// none may write a core file. The FTP server takes only that password: a run
// that fetched proves the self copy had it.
TEST(Secrets, PasswordIsInNoUpdaterArgvLogOrCore) {
    const std::string secret = "Pw-" + std::to_string(getpid()) + "-x9";
    const std::string served = simtest::TempDir("nvrftp");
    chmod(served.c_str(), 0755);
    testsrv::FtpServer server(served, "nvr", secret);
    struct Case {
        const char* name;
        std::string updater;  // the package's updater
        std::vector<std::string> words;
        int status;
        const char* watched;  // the process that must have been seen
    };
    // A delegation keeps its process as started for the fetch and the wait:
    // the parsed argument vector of that first image is seen for long.
    const Case cases[] = {
        {"two-stage", simtest::ReadFile(UPDATE_BINARY), {"program", "-w"}, 0, "/tmp/busybox"},
        {"delegation", "#!/bin/sh\nsleep 1\n", {"program", "-frobnicate"}, 0, "/usr/bin/update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"});
        // A copy of its own, so that only this recorder's processes run it.
        if (!sim.InstallUpdater(UPDATE_BINARY)) {
            ADD_FAILURE() << "cannot install the updater";
            continue;  // the served directory is removed below
        }
        simtest::PackageRecipe recipe;
        recipe.members = {{4, simtest::RandomBytes(200000, 5)}, {8, c.updater}};
        simtest::MakePackage(served, recipe);
        chmod((served + "/Program.bin").c_str(), 0644);
        sim.Write("/var/sim/ftp.port", std::to_string(server.Port()));
        std::vector<std::string> args = {"-ftp", "127.0.0.1", "-u", "nvr", "-p", secret};
        args.insert(args.end(), c.words.begin(), c.words.end());

        UpdaterWatch watch({sim.Updater(), sim.Path("/tmp/memupdate"), sim.Path("/tmp/busybox")});
        RunResult r = sim.Run(args, {.timeScale = 20});
        watch.Stop();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        bool watched = false;
        for (const auto& [key, looks] : watch.seen) {
            const bool asStarted = key.second == sim.Updater();
            const bool busybox = key.second == sim.Path("/tmp/busybox");
            std::size_t parsed = 0;  // looks after the parse
            for (const auto& look : looks) {
                SCOPED_TRACE(key.second + ": " + look.cmdline);
                // Only the process as started shows it, and only before it
                // has parsed its arguments (in place of the password its
                // argument vector then has an empty word).
                if (asStarted && parsed == 0 && !Contains(look.cmdline, " -p  ")) {
                    continue;
                }
                ++parsed;
                EXPECT_FALSE(Contains(look.cmdline, secret));
                EXPECT_TRUE(busybox || Contains(look.cmdline, " -p  "));
                EXPECT_EQ(look.coreLimit, "0 0");
            }
            if (key.second == sim.Path(c.watched)) {
                watched = watched || parsed > 0;
            }
        }
        EXPECT_TRUE(watched) << c.watched << " was never seen after the parse";
        EXPECT_FALSE(Contains(sim.Log(), secret)) << sim.Log();
        EXPECT_FALSE(Contains(r.out + r.err, secret));
        if (c.watched == std::string("/tmp/busybox")) {  // a delegation opens no log
            EXPECT_TRUE(Contains(sim.Log(), " -p ****** ")) << sim.Log();
        }
    }
    simtest::RemoveTree(served);
}

// A download URL may carry a user name, a password and tokens in its query:
// the logged command line shows none of them.
TEST(Secrets, SkyportUrlIsLoggedMasked) {
    Sim sim;
    // A server that has no such file: the download ends at once.
    const std::string served = simtest::TempDir("nvrhttp");
    auto server = std::make_unique<testsrv::HttpServer>(served, served + "/requests.log");
    const std::string host = "127.0.0.1:" + std::to_string(server->Port());
    const std::string url = "http://nvr:Pw-url-7@" + host + "/fw/Program.bin?token=Tk-url-8";
    RunResult r = sim.Run({"-skyport", url, "-c", "program"}, {.timeScale = 20});
    server.reset();
    simtest::RemoveTree(served);
    EXPECT_NE(r.status, 0);
    const std::string shown = "-skyport http://***@" + host + "/fw/Program.bin?*** -c program ";
    EXPECT_TRUE(Contains(sim.Log(), shown)) << sim.Log();
    EXPECT_TRUE(Contains(r.out, shown)) << r.out;
    for (const char* secret : {"Pw-url-7", "Tk-url-8"}) {
        EXPECT_FALSE(Contains(sim.Log(), secret)) << sim.Log();
        EXPECT_FALSE(Contains(r.out + r.err, secret));
    }
}

TEST(RunSequence, StartedAsTheSelfCopyItDoesNotCopyAgain) {
    Sim sim;
    std::string copy = sim.Path("/tmp/memupdate");
    simtest::WriteFile(copy, simtest::ReadFile(UPDATE_BINARY));
    chmod(copy.c_str(), 0755);
    // Make the self copy impossible to overwrite: a second copy would fail and reboot.
    chmod(sim.Path("/tmp").c_str(), 0555);
    RunResult r = sim.Run({"-local", "/nonexistent-dir", "-c", "program"},
                          {.timeScale = 20, .program = copy});
    chmod(sim.Path("/tmp").c_str(), 01777);
    auto messages = simtest::LogMessages(sim.Log());
    ASSERT_FALSE(messages.empty()) << r.out << r.err;
    EXPECT_EQ(messages[0],
              "Start update process: " + copy + " -local /nonexistent-dir -c program ");
}

TEST(RunSequence, SecondRunEndsWhileAnotherIsRunning) {
    Sim sim;
    // Another "update" process of this recorder: a sleeper under that name.
    std::string other = sim.Path("/bin/update");
    simtest::WriteFile(other, simtest::ReadFile("/bin/sleep"));
    chmod(other.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        auto env = sim.Environment({});
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char a1[] = "30";
        char* argv[] = {other.data(), a1, nullptr};
        execve(other.c_str(), argv, envp.data());
        _exit(127);
    }
    usleep(200000);
    RunResult r = sim.Run({"-local", "/x", "program"});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Update is running, please wait.\n");
    EXPECT_FALSE(sim.Exists("/var/log/update.log"));
    EXPECT_FALSE(sim.Exists("/tmp/psResult"));
}

TEST(RunSequence, InvalidRemoteEndsAfterTheStartLines) {
    Sim sim;
    RunResult r = sim.Run({"-tftp", "192..1.1", "program"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.out, "ip address  error(j)\ninvalid remote address: 192..1.1\n"))
        << r.out;
    auto messages = simtest::LogMessages(sim.Log());
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], "ip address  error(j)");
    EXPECT_EQ(messages[3], "invalid remote address: 192..1.1");
    EXPECT_TRUE(sim.JournalOf("reboot").empty());
}

TEST(RunSequence, FixEndsTheRunWithZero) {
    Sim sim;
    RunResult r = sim.Run({"-fix", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(sim.Exists("/var/log/update.log"));
}

// The host's process 1: its name and start time, which change only when it
// is replaced (counters and state fields move all the time).
std::string InitIdentity() {
    std::string stat = simtest::ReadFile("/proc/1/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return stat;
    }
    const std::vector<std::string> fields =
        testkit::Split(close + 2 < stat.size() ? stat.substr(close + 2) : "", ' ');
    // Field 22 of the record (starttime) is the 20th after the name.
    return stat.substr(0, close + 1) + " " + (fields.size() > 19 ? fields[19] : "?");
}

// A failed normal run reboots: on a simulated recorder the terminate signal
// goes to the pid in /var/run/init.pid and the reset hook is the recorder's.
TEST(DeviceRoot, FailedRunRebootsOnlyTheSimulatedRecorder) {
    struct stat hostLog {};
    bool hostLogExisted = stat("/var/log/update.log", &hostLog) == 0;
    struct stat hostTmp[3]{};
    const char* hostFiles[3] = {"/tmp/memupdate", "/tmp/update_rate.log", "/tmp/psResult"};
    bool existed[3];
    for (int i = 0; i < 3; ++i)
        existed[i] = stat(hostFiles[i], &hostTmp[i]) == 0;
    const std::string hostInit = InitIdentity();

    pid_t init = fork();
    if (init == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    Sim sim({"--init-pid", std::to_string(init)});
    RunResult r = sim.Run({"-local", "/nonexistent-dir", "program"}, {.timeScale = 20});
    int status = 0;
    pid_t w = 0;
    for (int i = 0; i < 50 && w == 0; ++i) {
        w = waitpid(init, &status, WNOHANG);
        if (w == 0)
            usleep(100000);
    }
    if (w == 0) {
        kill(init, SIGKILL);
        waitpid(init, &status, 0);
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "init stand-in not signalled";
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.out, "Update failed. System reboot soon...\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Update success"));
    EXPECT_EQ(sim.Read("/proc/rmc/test"), "r");
    EXPECT_EQ(sim.Read("/tmp/update_rate.log"), "101");

    // Whom the run signalled, as the simulated recorder saw its processes
    // send: only the init stand-in, never the host's init or a group.
    int signals = 0;
    for (const auto& words : sim.Journal()) {
        if (words.size() == 4 && words[1] == "kill") {
            ++signals;
            EXPECT_EQ(words[2], std::to_string(init)) << words[0] << " signalled " << words[2];
            EXPECT_EQ(words[3], std::to_string(SIGTERM)) << words[0];
        }
    }
    EXPECT_GT(signals, 0);
    // And the host's init is the same process as before.
    EXPECT_EQ(InitIdentity(), hostInit);
    struct stat now {};
    if (hostLogExisted) {
        ASSERT_EQ(stat("/var/log/update.log", &now), 0);
        EXPECT_EQ(now.st_mtime, hostLog.st_mtime);
    } else {
        EXPECT_NE(stat("/var/log/update.log", &now), 0);
    }
    for (int i = 0; i < 3; ++i) {
        bool exists = stat(hostFiles[i], &now) == 0;
        EXPECT_EQ(exists, existed[i]) << hostFiles[i];
        if (exists && existed[i]) {
            EXPECT_EQ(now.st_mtime, hostTmp[i].st_mtime) << hostFiles[i];
        }
    }
}

// Fixed paths are written into command lines unquoted only while they are
// plain words: under a root the shell would split or expand, the identity
// read through "cat" still finds its files.
TEST(DeviceRoot, RootTheShellWouldSplitIsQuotedInCommandLines) {
    Sim sim({"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"}, "nvr odd;$(x)'dir");
    RunResult r = sim.Run({"-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Current version: B1216P04\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Board type: HDX-N900-16:A1-Q\n")) << r.out;
}

// devsim refuses to make a recorder whose killall, mount or reboot would be
// the host's: here a copy of it that finds no built stand-ins.
TEST(DeviceRoot, NoRecorderWithoutStandInsOfHostChangingTools) {
    const std::string dir = simtest::TempDir("nvrdevsim");
    std::string script = simtest::ReadFile(DEVSIM);
    const std::string key = "SIM_BINARY = \"";
    std::size_t at = script.find(key);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = script.find('"', at + key.size());
    script.replace(at + key.size(), end - at - key.size(), dir + "/nothing-built");
    simtest::WriteFile(dir + "/devsim", script);
    RunResult r = simtest::RunHost({"/usr/bin/python3", dir + "/devsim", "create", dir + "/r"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Contains(r.err, "devsim: no stand-in for /bin/killall, /bin/mount, /bin/reboot"))
        << r.err;
    simtest::RemoveTree(dir);
}

TEST(DeviceRoot, WithoutInitPidNobodyIsSignalled) {
    Sim sim;
    RunResult r = sim.Run({"-local", "/nonexistent-dir", "program"}, {.timeScale = 20});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(sim.Read("/proc/rmc/test"), "r");
    for (const auto& words : sim.Journal()) {
        EXPECT_FALSE(words.size() > 1 && words[1] == "kill") << words[0] << " sent a signal";
    }
}

}  // namespace
