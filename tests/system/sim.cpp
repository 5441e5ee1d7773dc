#include "system/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace simtest {
namespace {

std::string FakeTimeLib() {
    static const char* kCandidates[] = {
        "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
        "/usr/lib/arm-linux-gnueabihf/faketime/libfaketimeMT.so.1",
    };
    if (access(BUILD_DIR "/sim/lib", X_OK) == 0) {
        // A cross build: the target's programs scale their time, the host's
        // load an empty library in its place (see sim/host).
        return BUILD_DIR "/sim/$LIB/libfaketimeMT.so.1";
    }
    for (const char* c : kCandidates) {
        if (access(c, R_OK) == 0) {
            return c;
        }
    }
    return "";
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

void SetVar(std::vector<std::string>& env, const std::string& key, const std::string& value) {
    for (auto& e : env) {
        if (e.compare(0, key.size() + 1, key + "=") == 0) {
            e = key + "=" + value;
            return;
        }
    }
    env.push_back(key + "=" + value);
}

std::string GetVar(const std::vector<std::string>& env, const std::string& key) {
    for (const auto& e : env) {
        if (e.compare(0, key.size() + 1, key + "=") == 0) {
            return e.substr(key.size() + 1);
        }
    }
    return "";
}

// A program started by Execute: its process, the ends of its standard
// streams this side holds, and how much of its input it has been given.
struct Child {
    pid_t pid = -1;
    int master = -1;         // the pseudo-terminal, when it runs on one
    int inFd = -1;           // where its standard input is written, -1 once closed
    std::size_t inDone = 0;  // bytes of the input written
    int fds[2] = {-1, -1};   // its standard output and error, -1 once at their end
    int open = 2;            // how many of fds are still open
};

// Starts argv[0] with `env`: in a process group of its own with pipes for
// its standard streams, or on a pseudo-terminal (options.stdinIsTty).
Child Spawn(const std::vector<std::string>& argvIn, std::vector<std::string> env,
            const RunOptions& options) {
    std::vector<std::string> argvCopy = argvIn;
    auto argv = CStrings(argvCopy);
    auto envp = CStrings(env);

    Child c;
    int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (options.stdinIsTty) {
        c.pid = forkpty(&c.master, nullptr, nullptr, nullptr);
    } else {
        if (pipe2(inPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        c.pid = fork();
    }
    if (c.pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (c.pid == 0) {
        if (!options.stdinIsTty) {
            setpgid(0, 0);
            dup2(inPipe[0], 0);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (!options.stdinIsTty) {
        setpgid(c.pid, c.pid);
        close(inPipe[0]);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    c.inFd = options.stdinIsTty ? c.master : inPipe[1];
    if (!options.stdinIsTty && options.stdinData.empty()) {
        close(c.inFd);
        c.inFd = -1;
    }
    c.fds[0] = outPipe[0];
    c.fds[1] = errPipe[0];
    return c;
}

// Whether the rest of the input is to be written now.
bool WantsInput(const Child& c, const RunOptions& options, const RunResult& result) {
    if (c.inFd < 0 || c.inDone >= options.stdinData.size()) {
        return false;
    }
    if (options.typeAfter.empty()) {
        return true;
    }
    // Type only once the prompt is out and the program has put the
    // terminal into raw mode: it discards input typed before that.
    termios t{};
    bool raw = options.stdinIsTty && tcgetattr(c.master, &t) == 0 && !(t.c_lflag & ICANON);
    return result.out.find(options.typeAfter) != std::string::npos && raw;
}

// Writes the next piece of the input; a pipe is closed after the last.
void Feed(Child& c, const RunOptions& options) {
    ssize_t w =
        write(c.inFd, options.stdinData.data() + c.inDone, options.stdinData.size() - c.inDone);
    if (w > 0) {
        c.inDone += static_cast<std::size_t>(w);
    }
    if ((w < 0 || c.inDone == options.stdinData.size()) && !options.stdinIsTty) {
        close(c.inFd);
        c.inFd = -1;
    }
}

// Appends what the stream `fd` holds to its sink, or closes it at its end.
void ReadOutput(Child& c, int fd, RunResult& result) {
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
        if (c.fds[i] == fd) {
            char buf[65536];
            ssize_t got = read(c.fds[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else {
                close(c.fds[i]);
                c.fds[i] = -1;
                --c.open;
            }
        }
    }
}

// Feeds the input and collects the output until both output streams end;
// false when the deadline passed first.
bool Pump(Child& c, const RunOptions& options, RunResult& result) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (c.open > 0) {
        pollfd p[4];
        int n = 0;
        for (int fd : c.fds) {
            if (fd >= 0) {
                p[n++] = {fd, POLLIN, 0};
            }
        }
        if (WantsInput(c, options, result)) {
            p[n++] = {c.inFd, POLLOUT, 0};
        }
        if (options.stdinIsTty && c.master >= 0) {
            // drain the terminal's echo so the child never blocks on it
            p[n++] = {c.master, POLLIN, 0};
        }
        int r = poll(p, static_cast<nfds_t>(n), 200);
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        for (int k = 0; k < n; ++k) {
            if (p[k].revents == 0) {
                continue;
            }
            if (p[k].fd == c.inFd && (p[k].events & POLLOUT)) {
                Feed(c, options);
            } else if (options.stdinIsTty && p[k].fd == c.master) {
                char sink[4096];
                if (read(c.master, sink, sizeof sink) <= 0) {
                    // child side closed
                }
            } else {
                ReadOutput(c, p[k].fd, result);
            }
        }
    }
    return true;
}

// Kills a child that ran out of time, closes what is still open, notes the
// terminal's mode and waits for the child: its exit status, 128+signal, or
// -2 after a timeout.
void Reap(Child& c, bool timedOut, RunResult& result) {
    if (timedOut) {
        kill(-c.pid, SIGKILL);
        kill(c.pid, SIGKILL);
    }
    for (int fd : c.fds) {
        if (fd >= 0)
            close(fd);
    }
    if (c.inFd >= 0 && c.inFd != c.master)
        close(c.inFd);
    if (c.master >= 0) {
        termios t{};
        result.ttyCooked =
            tcgetattr(c.master, &t) == 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
        close(c.master);
    }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.status = -2;
        result.err += "\n[simtest: timed out]\n";
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
}

RunResult Execute(const std::vector<std::string>& argv, std::vector<std::string> env,
                  const RunOptions& options) {
    Child child = Spawn(argv, std::move(env), options);
    RunResult result;
    bool finished = Pump(child, options, result);
    Reap(child, !finished, result);
    return result;
}

std::vector<std::string> HostEnv() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

void ApplyOptions(std::vector<std::string>& env, const RunOptions& options) {
    if (options.timeScale > 1) {
        std::string lib = FakeTimeLib();
        if (!lib.empty()) {
            std::string pre = GetVar(env, "LD_PRELOAD");
            SetVar(env, "LD_PRELOAD", pre.empty() ? lib : pre + " " + lib);
            SetVar(env, "FAKETIME", "+0 x" + std::to_string(options.timeScale));
            SetVar(env, "FAKETIME_DONT_RESET", "1");
            SetVar(env, "DONT_FAKE_MONOTONIC", "0");
            std::string asan = GetVar(env, "ASAN_OPTIONS");
            if (asan.find("verify_asan_link_order") == std::string::npos) {
                SetVar(
                    env, "ASAN_OPTIONS",
                    asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0");
            }
        }
    }
    for (const auto& kv : options.env) {
        SetVar(env, kv.first, kv.second);
    }
}

}  // namespace

std::string HostToolsOnRealClock() {
    if (access(BUILD_DIR "/sim/lib", X_OK) != 0) {
        return "";
    }
    return "cross build: the host's shells and tools keep the real clock, only the target's "
           "programs run faster";
}

std::string UnknownIoctlIsNotEnotty() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    unsigned char info[64] = {};
    int rc = ioctl(fd, 0x80204d01 /* MEMGETINFO */, info);
    int err = errno;
    close(fd);
    if (rc == 0 || err == ENOTTY) {
        return "";
    }
    return std::string("an ioctl /dev/null does not know fails here with ") + std::strerror(err) +
           ", not ENOTTY (qemu-user)";
}

Sim::Sim(const std::vector<std::string>& createArgs) : Sim(createArgs, "nvrt") {}

Sim::Sim(const std::vector<std::string>& createArgs, const char* rootPrefix) {
    root_ = TempDir(rootPrefix);
    std::vector<std::string> argv = {"/usr/bin/python3", DEVSIM, "create", root_};
    argv.insert(argv.end(), createArgs.begin(), createArgs.end());
    RunResult r = RunHost(argv);
    if (r.status != 0) {
        if (!testkit::KeepTrees()) {
            RemoveTree(root_);  // no destructor runs for a constructor that throws
        }
        throw std::runtime_error("devsim create failed: " + r.err);
    }
    // The recorder's own updater, /usr/bin/update: a copy of the build's
    // binary at a short path, whatever the build directory is called. devsim
    // installs the updater built for the recorder's board there.
    std::string installed = Path("/usr/bin/update");
    RunHost({"/bin/mkdir", "-p", Path("/usr/bin")});
    if (access(installed.c_str(), X_OK) != 0) {
        WriteFile(installed, ReadFile(UPDATE_BINARY));
        chmod(installed.c_str(), 0755);
    }
}

std::string Sim::Updater() const {
    return Path("/usr/bin/update");
}

bool Sim::InstallUpdater(const std::string& binary) const {
    // Replaced, never written through (the file may be a reflink).
    std::string installed = Updater();
    if (unlink(installed.c_str()) != 0) {
        return false;
    }
    WriteFile(installed, ReadFile(binary));
    return chmod(installed.c_str(), 0755) == 0;
}

Sim::~Sim() {
    if (!testkit::KeepTrees()) {
        RemoveTree(root_);
    }
}

std::string Sim::Path(const std::string& recorderPath) const {
    return root_ + recorderPath;
}

std::vector<std::string> Sim::Environment(const RunOptions& options) const {
    std::vector<std::string> env = HostEnv();
    SetVar(env, "UPDATE_DEVICE_ROOT", root_);
    std::string preload = std::string(BUILD_DIR) + "/sim/libsimflash.so";
    if (access(preload.c_str(), R_OK) == 0) {
        if (access(BUILD_DIR "/sim/lib", X_OK) == 0) {
            // A cross build: one copy per loader, found through its $LIB.
            preload = std::string(BUILD_DIR) + "/sim/$LIB/libsimflash.so";
        }
        std::string pre = GetVar(env, "LD_PRELOAD");
        SetVar(env, "LD_PRELOAD", pre.empty() ? preload : preload + " " + pre);
        std::string asan = GetVar(env, "ASAN_OPTIONS");
        if (asan.find("verify_asan_link_order") == std::string::npos) {
            SetVar(env, "ASAN_OPTIONS",
                   asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0");
        }
    }
    SetVar(env, "PATH",
           root_ + "/bin:" + root_ + "/sbin:" + root_ + "/usr/bin:" + root_ +
               "/usr/sbin:" + GetVar(env, "PATH"));
    ApplyOptions(env, options);
    return env;
}

RunResult Sim::Run(const std::vector<std::string>& args, const RunOptions& options) const {
    std::vector<std::string> argv = {options.program.empty() ? Updater() : options.program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Execute(argv, Environment(options), options);
}

RunResult RunHost(const std::vector<std::string>& argv, const RunOptions& options) {
    std::vector<std::string> env = HostEnv();
    ApplyOptions(env, options);
    return Execute(argv, env, options);
}

std::string Sim::Log() const {
    return Exists("/var/log/update.log") ? Read("/var/log/update.log") : "";
}

std::vector<std::vector<std::string>> Sim::Journal() const {
    return testkit::JournalLines(Read("/var/log/devsim.journal"));
}

std::vector<std::vector<std::string>> Sim::JournalOf(const std::string& tool) const {
    return testkit::JournalOf(Read("/var/log/devsim.journal"), tool);
}

void Sim::QueueStatus(const std::string& tool, const std::vector<int>& statuses) const {
    Write("/var/sim/status/" + tool, testkit::StatusQueue(statuses));
}

std::string Sim::Read(const std::string& recorderPath) const {
    return ReadFile(Path(recorderPath));
}
void Sim::Write(const std::string& recorderPath, const std::string& content) const {
    WriteFile(Path(recorderPath), content);
}
bool Sim::Exists(const std::string& recorderPath) const {
    return testkit::Exists(Path(recorderPath));
}

}  // namespace simtest
