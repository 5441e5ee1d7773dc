/*
 * Runs outside programs and shell lines, and ends a run with clean-up and reboot. A ShellLine
 * gathers quoted parts and goes through FUNC_System or a pipe, both using the shell; an Argv
 * gathers separate words and hands them to FUNC_ExecArgv or FUNC_RunStage, which execute the
 * program directly. These runners wait for the child and turn its wait status into a plain number.
 * ShellLine keeps a second text for the log, so secrets have to enter through Secret to stay out
 * of it.
 */
#include "platform/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runstop.h"
#include "platform/sys.h"

extern char** environ;

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
constexpr std::size_t kCmdMax = 511;
// One slot more than the words accepted: FUNC_ExecCmd refuses a 31st word.
constexpr int kArgSlots = 31;
constexpr std::size_t kArgMax = 63;
}  // namespace

int DaemonsKilled = 0;

int FUNC_System(const char* command) {
    int status = std::system(command);
    if (status == 0) {
        return 0;
    }
    // The status is in wait format: a shell that exits with 3 gives 768, from which WEXITSTATUS
    // takes 3. A signal or a failed system() falls through to -1.
    if (status > 0 && WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return -1;
}

int FUNC_ExecArgv(char* const argv[]) {
    // An empty argument vector still gets a name; execv then fails on "" and the child reports it.
    const char* name = argv[0] != nullptr ? argv[0] : "";
    // The child shares this process's memory until it executes: it reports
    // a failed execute with write(2) alone, never through stdio or the log.
    const plat::PreparedRecord execFailed = plat::LogPrepare(kLogUnit, __LINE__);
    pid_t pid = vfork();
    if (pid < 0) {
        LOG_PRINT("Failed to vfork %s", std::strerror(errno));
        return pid;
    }
    if (pid == 0) {
        execv(name, argv);
        // strerrordesc_np returns a fixed, untranslated text without allocating, which suits a
        // child that still shares the parent's memory; it is null for an unknown error number.
        const char* reason = strerrordesc_np(errno);
        plat::LogPrintPrepared(execFailed, "Failed to exe cmd ",
                               reason != nullptr ? reason : "Unknown error");
        // _exit skips the exit handlers and stdio flushing, which would act on the parent's
        // memory. The caller sees 1, just as from a tool that itself exits with 1.
        _exit(1);
    }
    int status = 0;
    for (;;) {
        // With these flags waitpid also returns when the child is stopped or continued. Those
        // changes are logged and the loop waits on, until the child has exited or been killed.
        pid_t w = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (w != pid) {
            LOG_PRINT("Failed to waitpid %s", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            LOG_PRINT("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(status));
        } else if (WIFSTOPPED(status)) {
            LOG_PRINT("%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(status));
        } else if (WIFCONTINUED(status)) {
            LOG_PRINT("%d continued by signal", static_cast<int>(pid));
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
    }
    if (WIFSIGNALED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int FUNC_RunStage(char* const argv[]) {
    // Must come before the fork, so that a stop signal arriving while the stage is being started
    // is held and not lost.
    plat::DeferStopSignals();
    pid_t pid = fork();
    if (pid < 0) {
        LOG_PRINT("Failed to fork %s", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execv(argv[0], argv);
        // An unstartable stage looks to the caller like one that exits with 127, the shell's code
        // for a command not found.
        _exit(127);
    }
    // The pid is set before the pending signal is read. In the reverse order a signal arriving
    // between the two steps would reach nobody.
    plat::ForwardStopSignals(static_cast<int>(pid));
    // A signal that came before the stage was known is passed on now.
    if (int pending = plat::PendingStopSignal(); pending != 0) {
        kill(pid, pending);
    }
    int status = 0;
    pid_t w;
    // A held stop signal can interrupt the wait; the stage still runs then and has to be waited
    // for again.
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be given to another process, so forwarding ends here.
    plat::ForwardStopSignals(0);
    if (w != pid) {
        LOG_PRINT("Failed to waitpid %s", std::strerror(errno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        LOG_PRINT("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(status));
        // SIGTERM (15) gives 143, as a shell would report it.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int FUNC_ExecCmd(const char* command) {
    std::size_t len = std::strlen(command);
    if (len > kCmdMax) {
        LOG_PRINT("Invalid argument: cmd len %d", static_cast<int>(len));
        return -1;
    }
    char(*slots)[kArgMax + 1] =
        static_cast<char(*)[kArgMax + 1]>(std::calloc(kArgSlots, kArgMax + 1));
    if (slots == nullptr) {
        return errno != 0 ? errno : ENOMEM;
    }
    char work[kCmdMax + 1] = {};
    std::memcpy(work, command, len);
    char* argv[kArgSlots + 1] = {};
    int count = 0;
    char* p = work;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            ++p;
        }
        std::size_t wlen = static_cast<std::size_t>(p - word);
        // The count is tested when a further word is found, so 30 words pass and argv keeps room
        // for the closing null pointer.
        if (count >= kArgSlots - 1 || wlen > kArgMax) {
            LOG_PRINT("Invalid argument: arg num %d arg len %d", count, static_cast<int>(wlen));
            std::free(slots);
            return -1;
        }
        std::memcpy(slots[count], word, wlen);
        slots[count][wlen] = '\0';
        argv[count] = slots[count];
        ++count;
    }
    argv[count] = nullptr;
    char empty[1] = {'\0'};
    // A blank command runs as the empty name: execv fails in the child and the result is 1.
    char* emptyArgv[2] = {empty, nullptr};
    int result = FUNC_ExecArgv(count == 0 ? emptyArgv : argv);
    std::free(slots);
    return result;
}

void FUNC_KillDaemons() {
    DaemonsKilled = 1;
    plat::ShellLine().Text("killall daemon core").Run();
}

int FUNC_CopyIntoFreshFile(const plat::ShellLine& copyCommand, const char* target) {
    int fd = plat::CreateFreshFile(target, 0755);
    if (fd < 0) {
        LOG_FILE("create %s failed: %s", target, plat::ErrorText());
        return -1;
    }
    // The file stays in place for the copy to write into. An open write descriptor here could make
    // a later execute of it fail as busy.
    plat::Close(fd);
    return copyCommand.Run();
}

void FUNC_RemoveTempFiles() {
    plat::ShellLine cmd;
    cmd.Text("rm -rf ").Path(path::kStagedPackage).Text(" ").Path(path::kPsResult).Run();
}

void FUNC_RemoveRunFiles() {
    FUNC_RemoveTempFiles();
    plat::ShellLine().Text("rm -rf ").Path(path::kUpdateRate).Run();
}

// The process that reboots the recorder on SIGTERM: init on the recorder; on
// a simulated recorder only the pid its init.pid names, never the host's init.
int FUNC_RebootPid() {
    if (!plat::HasDeviceRoot()) {
        return 1;
    }
    std::FILE* f = std::fopen(plat::Dev(path::kInitPid), "r");
    if (f == nullptr) {
        return 0;
    }
    char text[32] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // A number out of range must never turn into some other process's pid.
    errno = 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    // To kill(), 0 and negative numbers mean process groups or all processes, and 1 is the host's
    // init. The upper limit matters where long is wider than int: 4294967297 would be cast to 1. A
    // line end after the digits is accepted.
    if (end == text || errno == ERANGE || pid <= 1 || pid > INT_MAX) {
        return 0;
    }
    return static_cast<int>(pid);
}

// The pid is looked up again in each round, as the pid file can change meanwhile. Data is synced
// before each signal, and the reset hook is reached only if the system still runs after about nine
// seconds.
void FUNC_Reboot() {
    static const unsigned kDelays[] = {6, 2, 1};
    for (unsigned delay : kDelays) {
        plat::SleepSeconds(delay);
        plat::SyncAll();
        int pid = FUNC_RebootPid();
        if (pid > 0) {
            plat::SendSignal(pid, plat::kSigTerm);
        }
    }
    std::FILE* hook = std::fopen(plat::Dev(path::kResetHook), "w");
    if (hook != nullptr) {
        std::fputc('r', hook);
        std::fclose(hook);
    }
}

namespace plat {

bool NeedsQuoting(std::string_view text) {
    if (text.empty()) {
        // Unquoted, an empty word would vanish from the command line and shift the words after it.
        return true;
    }
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                     c == ':' || c == '@';
        if (!plain) {
            return true;
        }
    }
    return false;
}

std::string ShellQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped '
            // added and the quote reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string QDev(const char* fixedPath) {
    std::string_view p = Dev(fixedPath);
    return NeedsQuoting(p) ? ShellQuote(p) : std::string(p);
}

int ReadCommandLine(const char* command, char* buf, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    buf[0] = '\0';
    std::FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        return -1;
    }
    int n = 0;
    // A longer first line is cut: with size 8, "version 3" leaves "version" and returns 7, and the
    // rest is drained. The command's exit status is dropped, so a failing command that prints
    // nothing gives 0.
    if (std::fgets(buf, static_cast<int>(size), pipe) != nullptr) {
        n = static_cast<int>(std::strlen(buf));
    } else {
        buf[0] = '\0';
    }
    // Drain so the writer never dies of SIGPIPE before we close.
    char sink[256];
    while (std::fgets(sink, sizeof sink, pipe) != nullptr) {
    }
    pclose(pipe);
    return n;
}

int ExecReplace(const char* path, char* const argv[]) {
    // Success does not return, so stdio output still buffered is lost unless the caller flushed
    // it.
    execve(path, argv, environ);
    return -1;
}

ShellLine& ShellLine::Text(std::string_view literal) {
    line_ += literal;
    shown_ += literal;
    return *this;
}

ShellLine& ShellLine::Number(long long value) {
    return Text(std::to_string(value));
}

ShellLine& ShellLine::Path(const char* fixedPath) {
    return Text(QDev(fixedPath));
}

ShellLine& ShellLine::Value(std::string_view value) {
    return Text(ShellQuote(value));
}

ShellLine& ShellLine::Value(const char* value) {
    // A string_view must not be built from a null pointer, hence the replacement.
    return Value(std::string_view(value == nullptr ? "" : value));
}

ShellLine& ShellLine::Secret(const char* value, std::string_view shown) {
    // The two texts part here: Secret("pw", "***") runs 'pw' and shows '***'. A null value runs as
    // an empty word.
    line_ += ShellQuote(value == nullptr ? "" : value);
    shown_ += ShellQuote(shown);
    return *this;
}

ShellLine& ShellLine::Append(const ShellLine& other) {
    // Both texts are carried over, so a secret stays hidden, and words already quoted are not
    // quoted twice.
    line_ += other.line_;
    shown_ += other.shown_;
    return *this;
}

bool ShellLine::CopyTo(char* buf, std::size_t size) const {
    // Refusing is better than cutting: "rm -rf /a/b" cut short could name /a. A 9-character line
    // fits 10 bytes, a 10-character one does not.
    if (!Fits(size)) {
        if (size > 0) {
            buf[0] = '\0';
        }
        return false;
    }
    std::memcpy(buf, line_.c_str(), line_.size() + 1);
    return true;
}

int ShellLine::Run() const {
    return FUNC_System(line_.c_str());
}

int ShellLine::ReadFirstLine(char* buf, std::size_t size) const {
    return ReadCommandLine(line_.c_str(), buf, size);
}

Argv& Argv::operator<<(const char* word) {
    // The word is copied, so the caller's buffer may change afterwards; it must not be null.
    words_.emplace_back(word);
    return *this;
}

Argv& Argv::operator<<(std::uint32_t value) {
    words_.push_back(std::to_string(value));
    return *this;
}

std::string Argv::Text() const {
    std::string text;
    for (const std::string& w : words_) {
        text += text.empty() ? "" : " ";
        text += w;
    }
    return text;
}

int Argv::Run(int (*runner)(char* const[])) {
    std::vector<char*> argv;
    argv.reserve(words_.size() + 1);
    // Taken by reference because the pointers must lead into words_ itself; they hold while the
    // runner waits, as nothing changes the words meanwhile.
    for (std::string& w : words_) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return runner(argv.data());
}

int Argv::Run() {
    return Run(FUNC_ExecArgv);
}

int Argv::RunStage() {
    return Run(FUNC_RunStage);
}

}  // namespace plat
