// What keeps an update run whole: the lock that lets one run at a time
// write, the stop signals that are held back while flash is being
// rewritten, and the terminal that is put back however the run ends.
#pragma once

#include "platform/sys.h"

namespace plat {

// ---- the run lock ----
// The variable through which a run tells the stages it launches which of
// their inherited descriptors holds its lock.
inline constexpr char kRunLockFdVariable[] = "UPDATE_RUN_LOCK_FD";
enum class RunLock { kTaken, kBusy, kUnavailable };
// Takes the exclusive lock (flock) on the file at `path` (effective path, in
// a directory only root can write), without waiting; creates the file (mode
// 0600) when it is missing. A file that is not a regular file of this user,
// or is writable by others, is not used (kUnavailable). A stage launched by
// a run that holds the lock holds it already: the descriptor named by
// kRunLockFdVariable, inherited, is that lock. The descriptor stays open
// for the rest of the process and is inherited by every program the run
// starts, so the lock lasts as long as any stage or tool of the run lives.
RunLock TakeRunLock(const char* path);

// ---- stop signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT ----
// From now on until the process ends, a stop signal is recorded instead of
// ending the process, and passed on to the process ForwardStopSignals
// names. A signal that was ignored when the process started stays ignored.
void DeferStopSignals();
// The first stop signal recorded since DeferStopSignals, or 0.
int PendingStopSignal();
// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or "signal".
const char* StopSignalName(int signal);
// While `pid` is above 0, every stop signal recorded is sent on to it too.
void ForwardStopSignals(int pid);

// ---- the terminal on standard input ----
// Keeps `saved` as the terminal's state to put back: at process exit, on a
// stop signal that ends the process (before DeferStopSignals), or at
// RestoreTerminal.
void KeepTerminalForExit(const TermState* saved);
// Puts back the kept state, if any, and forgets it.
void RestoreTerminal();

}  // namespace plat
