/*
 * Guards a run with a lock file, handlers for four stop signals and a saved terminal state. Two
 * handlers share the signals: OnStopWithTerminal restores the terminal and lets the signal end the
 * process, while OnStop, once DeferStopSignals has installed it, only records and forwards. The
 * handlers and the normal code meet in atomics. RestoreTerminal must not undo a deferral that
 * began in the meantime, so g_deferring decides which handlers stay.
 */
#include "platform/runstop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Read by the worker thread too: a lock-free atomic, safe in a handler.
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_forward{0};
std::atomic<bool> g_deferring{false};

// The terminal state to put back, and the dispositions the question's
// handlers replaced.
termios g_savedTerm;
std::atomic<bool> g_termKept{false};
bool g_termHandlers = false;
struct sigaction g_beforeQuestion[kStopSignalCount];
std::atomic<bool> g_atExitRegistered{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used from signal handlers");

void PutTerminalBack() {
    // The exchange lets just one caller restore, whether that is the exit hook, a signal handler
    // or RestoreTerminal; the later ones find false and do nothing.
    if (g_termKept.exchange(false)) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    }
}

void OnStop(int signal) {
    // The handler may interrupt code that is about to read errno, and kill can change it.
    const int saved = errno;
    int none = 0;
    // Succeeds only while the value is 0, so the first signal is kept: SIGINT followed by SIGTERM
    // leaves SIGINT.
    g_pending.compare_exchange_strong(none, signal);
    const int pid = g_forward.load();
    // kill with 0 or a negative number would address a whole process group.
    if (pid > 0) {
        kill(pid, signal);
    }
    errno = saved;
}

// While the terminal is in raw mode and nothing is being written: the
// terminal goes back, then the signal takes its default course.
void OnStopWithTerminal(int signal) {
    PutTerminalBack();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    // The signal is blocked while its handler runs, so it stays pending here and ends the process
    // when the handler returns.
    raise(signal);
}

bool WasIgnored(int signal) {
    struct sigaction now;
    return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void Install(void (*handler)(int), struct sigaction* before) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // Interrupted reads and writes resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int s : kStopSignals) {
        // Each handler runs with all four signals blocked, so handlers do not nest.
        sigaddset(&sa.sa_mask, s);
    }
    for (int i = 0; i < kStopSignalCount; ++i) {
        if (before != nullptr) {
            // Saved for ignored signals too, so that RestoreTerminal can put back all four entries
            // alike.
            sigaction(kStopSignals[i], nullptr, &before[i]);
        }
        if (!WasIgnored(kStopSignals[i])) {
            sigaction(kStopSignals[i], &sa, nullptr);
        }
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int s : kStopSignals) {
        sigaddset(&unblock, s);
    }
    // A blocked mask survives exec, and a signal blocked by the launching program would never
    // reach the handler.
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

RunLock TakeRunLock(const char* path) {
    struct stat want;
    const char* inherited = std::getenv(kRunLockFdVariable);
    if (inherited != nullptr && *inherited != '\0' && lstat(path, &want) == 0) {
        char* end = nullptr;
        errno = 0;
        // The inherited number counts only if it is all digits to the end, lies above standard
        // error and names the same device and inode as `path`. Otherwise the lock is taken afresh
        // below.
        long fd = std::strtol(inherited, &end, 10);
        struct stat have;
        // flock on the descriptor the launching stage holds its lock through
        // succeeds at once: it is the same lock.
        if (errno == 0 && *end == '\0' && fd > STDERR_FILENO && fd < 65536 &&
            fstat(static_cast<int>(fd), &have) == 0 && have.st_dev == want.st_dev &&
            have.st_ino == want.st_ino && flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0) {
            return RunLock::kTaken;
        }
    }
    // Opened without O_CLOEXEC, because launched programs must inherit the descriptor and with it
    // the lock.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return RunLock::kUnavailable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return RunLock::kUnavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before close can change it; EWOULDBLOCK means that another run holds the lock.
        const int e = errno;
        close(fd);
        return e == EWOULDBLOCK ? RunLock::kBusy : RunLock::kUnavailable;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d", fd);
    setenv(kRunLockFdVariable, text, 1);
    return RunLock::kTaken;
}

void DeferStopSignals() {
    if (!g_deferring.exchange(true)) {
        Install(OnStop, nullptr);
    }
}

int PendingStopSignal() {
    return g_pending.load();
}

const char* StopSignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "signal";
    }
}

void ForwardStopSignals(int pid) {
    g_forward.store(pid);
}

void KeepTerminalForExit(const TermState* saved) {
    std::memcpy(&g_savedTerm, saved->raw, sizeof g_savedTerm);
    // Set only after the state has been copied, since a handler may use g_savedTerm as soon as
    // this is true.
    g_termKept.store(true);
    if (!g_atExitRegistered.exchange(true)) {
        std::atexit(PutTerminalBack);
    }
    // Once signals are deferred, OnStop must stay installed; the exit hook then covers the
    // terminal.
    if (!g_deferring.load() && !g_termHandlers) {
        Install(OnStopWithTerminal, g_beforeQuestion);
        g_termHandlers = true;
    }
}

void RestoreTerminal() {
    PutTerminalBack();
    if (g_termHandlers) {
        g_termHandlers = false;
        // If DeferStopSignals ran after the question's handlers were installed, putting the old
        // dispositions back would end the deferral.
        if (!g_deferring.load()) {
            for (int i = 0; i < kStopSignalCount; ++i) {
                sigaction(kStopSignals[i], &g_beforeQuestion[i], nullptr);
            }
        }
    }
}

}  // namespace plat
