// The recorder's process tools as the simulated recorder provides them:
// pidof sees only this recorder's processes; none of them touches the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "system/sim.h"

namespace {

using simtest::Sim;
using Words = std::vector<std::string>;

std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    std::getline(in, line);
    return line;
}

// A process of `sim`'s recorder: the program file `file` (a copy of
// `program`) started with the arguments `args`, argv[0] first; returns once
// it runs that file.
pid_t Start(const Sim& sim, const char* program, const std::string& file, Words args) {
    std::ifstream src(program, std::ios::binary);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << src.rdbuf();
    chmod(file.c_str(), 0755);
    std::vector<std::string> env = sim.Environment({});
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(file.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    const std::string comm = file.substr(file.rfind('/') + 1).substr(0, 15);
    for (int i = 0; i < 500 && Comm(pid) != comm; ++i)
        usleep(10000);
    EXPECT_EQ(Comm(pid), comm);
    return pid;
}

// A sleeping process: a copy of sleep at `file` started with argv[0] `arg0`.
pid_t Sleeper(const Sim& sim, const std::string& file, const std::string& arg0) {
    return Start(sim, "/bin/sleep", file, {arg0, "60"});
}

class ProcessStandins : public ::testing::Test {
  protected:
    Sim sim;
    Sim other;
    std::vector<pid_t> pids;

    void TearDown() override {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    simtest::RunResult Tool(const std::string& tool, const Words& args) {
        simtest::RunOptions options;
        options.program = sim.Path(tool);
        return sim.Run(args, options);
    }
};

TEST_F(ProcessStandins, PidofListsThisRecordersProcessesByArgv0OrCommandName) {
    // By the base name of argv[0], by the command name, and the same names
    // on another recorder, which must stay invisible.
    pid_t byArg0 = Sleeper(sim, sim.Path("/tmp/sleeper1"), "/usr/bin/recorder_daemon");
    pids.push_back(byArg0);
    pid_t byComm = Sleeper(sim, sim.Path("/tmp/recorder_daemon"), "anything");
    pids.push_back(byComm);
    pids.push_back(Sleeper(other, other.Path("/tmp/sleeper2"), "/usr/bin/recorder_daemon"));
    pids.push_back(Sleeper(other, other.Path("/tmp/recorder_daemon"), "x"));
    pids.push_back(Sleeper(sim, sim.Path("/tmp/sleeper3"), "/usr/bin/recorder_daemon_2"));
    // A shell and a copy of it that it forked and that runs no program of
    // its own (a subshell): both count.
    const std::string forkedPid = sim.Path("/tmp/forked.pid");
    pid_t shell =
        Start(sim, "/bin/sh", sim.Path("/tmp/forker"),
              {"forker", "-c", "(while :; do sleep 1; done) & echo $! > " + forkedPid + "; wait"});
    pids.push_back(shell);
    std::string forked;
    for (int i = 0; i < 500 && forked.empty(); ++i) {
        usleep(10000);
        std::ifstream(forkedPid) >> forked;
    }
    ASSERT_FALSE(forked.empty());
    pids.push_back(std::stoi(forked));

    const std::string lower = std::to_string(std::min(byArg0, byComm));
    const std::string upper = std::to_string(std::max(byArg0, byComm));
    struct Case {
        const char* name;
        std::string word;
        std::vector<int> queued;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"base name", "recorder_daemon", {}, 0, lower + " " + upper + "\n"},
        {"path: its base name counts", "/opt/recorder_daemon", {}, 0, lower + " " + upper + "\n"},
        {"queued status with a match", "recorder_daemon", {3}, 3, lower + " " + upper + "\n"},
        {"no such process", "recorder_daem", {}, 1, ""},
        {"only the one on its own", "recorder_daemon_2", {}, 0, std::to_string(pids[4]) + "\n"},
        {"a fork that runs no program",
         "forker",
         {},
         0,
         std::to_string(std::min(shell, pids[6])) + " " + std::to_string(std::max(shell, pids[6])) +
             "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.QueueStatus("pidof", c.queued);
        simtest::RunResult r = Tool("/bin/pidof", {c.word});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(sim.JournalOf("pidof").back(), (Words{"/bin/pidof", c.word}));
    }
}

TEST_F(ProcessStandins, RecordingToolsJournalAndAnswerTheQueue) {
    pid_t daemon = Sleeper(sim, sim.Path("/tmp/daemon"), "daemon");
    pids.push_back(daemon);
    for (const char* tool : {"killall", "mount", "reboot"}) {
        SCOPED_TRACE(tool);
        sim.QueueStatus(tool, {7});
        const std::string path = std::string("/bin/") + tool;
        const Words args = {"-9", "daemon", sim.Path("/tmp/daemon")};
        EXPECT_EQ(Tool(path, args).status, 7);
        EXPECT_EQ(Tool(path, args).status, 0);
        EXPECT_EQ(sim.JournalOf(tool),
                  (std::vector<Words>(2, Words{path, "-9", "daemon", "/tmp/daemon"})));
    }
    // Nothing was signalled.
    EXPECT_EQ(kill(daemon, 0), 0);
    EXPECT_EQ(Comm(daemon), "daemon");
}

}  // namespace

namespace {

// The recorder's updater is a file of its own (a copy, or a reflink that
// shares no writes): copying another updater over it in place must not
// rewrite the build's binary, as it would through a hard link.
TEST(RecorderUpdater, IsACopyOfTheBuildsBinaryNotALink) {
    Sim sim;
    struct stat installed {
    }, build{};
    ASSERT_EQ(stat(sim.Updater().c_str(), &installed), 0);
    ASSERT_EQ(stat(UPDATE_BINARY, &build), 0);
    EXPECT_FALSE(installed.st_dev == build.st_dev && installed.st_ino == build.st_ino);
    EXPECT_NE(installed.st_mode & S_IXUSR, 0u);
    EXPECT_TRUE(simtest::ReadFile(sim.Updater()) == simtest::ReadFile(UPDATE_BINARY));
}

}  // namespace
