// The secrets of a run: the FTP password and the credentials a download URL
// may carry. They must not show in the process list (/proc/PID/cmdline, which
// every local user can read), in a core file or in the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// The variable that tells an executed image on which descriptor its secret
// waits. It names a descriptor, never holds the secret.
inline constexpr char kSecretFdVariable[] = "UPDATE_SECRET_FD";

// No core file (RLIMIT_CORE 0, also for the children) and no dump or trace of
// this process's memory by anyone but root (PR_SET_DUMPABLE 0). An exec
// makes a process dumpable again: every process image calls this first.
void KeepMemoryPrivate();

// Overwrites the text of one argument with zero bytes in place: the process
// list shows an empty word from then on.
void BlankArgument(char* argument);

// Replaces the process image like ExecReplace, handing `secret` to the new
// image through a pipe: the secret is written into it, the write end closed,
// and only the read end survives the exec, its number in kSecretFdVariable.
// Neither the argument vector nor the environment holds the secret, and a
// program this process runs before the exec inherits neither. Returns only
// on failure, with -1, the pipe closed and the variable removed.
int ExecReplaceWithSecret(const char* path, char* const argv[], const char* secret);

// In the new image: reads the handed secret (cut to size-1 characters) into
// `out`, closes the descriptor and removes the variable, so nothing this
// process runs inherits either. False, with `out` untouched, when no secret
// was handed (no variable, or it names no pipe).
bool TakeSecret(char* out, std::size_t size);

// A URL as it may be logged: user name and password before an '@' of the
// authority, and everything from the first '?' or '#' on, each replaced by
// "***". "https://u:p@host/a/Program.bin?token=t" gives
// "https://***@host/a/Program.bin?***".
std::string MaskUrl(std::string_view url);

}  // namespace plat
