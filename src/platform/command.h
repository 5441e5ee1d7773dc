// Running shell commands and programs, quoting, clean-up and reboot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Runs `command` with /bin/sh and waits. 0, the exit code 1..255, or -1 when
// the shell could not run or was ended by a signal.
int FUNC_System(const char* command);

// Runs `copyCommand` (a cp onto `target`) with FUNC_System after making
// `target` a fresh, empty program file of this run (plat::CreateFreshFile,
// mode 0755): whatever stood at the name before is neither followed nor
// kept, and nobody else can replace the new file in the sticky /tmp. The
// command's result, or -1 when the file cannot be made.
int FUNC_CopyIntoFreshFile(const char* copyCommand, const char* target);

// Runs argv[0] (a path, no PATH search) without a shell and waits, reporting
// stops, continues and signals. The exit status 0..255, -1 after a signal or
// a failed wait, or the failed vfork's result.
int FUNC_ExecArgv(char* const argv[]);

// Splits `command` at blanks and tabs (no quoting) into at most 30 words of
// at most 63 characters, command at most 511 characters, and runs it with
// FUNC_ExecArgv.
int FUNC_ExecCmd(const char* command);

// "killall daemon core", at most once per process.
void FUNC_KillDaemons();
extern int DaemonsKilled;

void FUNC_RemoveTempFiles();
void FUNC_RemoveRunFiles();

// Sleeps 6, 2 and 1 seconds, each followed by sync and SIGTERM to init; then
// writes "r" to the reset hook. With a device root, the signal goes to the
// pid in DIR/var/run/init.pid (nobody when the file is absent), never to the
// host's process 1.
void FUNC_Reboot();

// The process FUNC_Reboot signals: 1 on the recorder; with a device root the
// pid (above 1) that DIR/var/run/init.pid begins with, else 0 (nobody).
int FUNC_RebootPid();

namespace plat {

// One shell word: 'text' with every ' written as '\''. Every outside value
// put into a shell command line goes through this.
std::string ShellQuote(std::string_view text);

// Whether text is anything but one plain shell word (letters, digits and
// / . _ - + , : @ only).
bool NeedsQuoting(std::string_view text);

// The effective path of a fixed recorder path as one shell word: written
// literally, shell-quoted only when a device root brings characters the
// shell would act on.
std::string QDev(const char* fixedPath);

// Runs `command` through a pipe and reads the first line of its output into
// buf (at most size-1 characters, line end kept). Returns the number of
// characters read, 0 when nothing was printed, -1 when the pipe could not be
// started.
int ReadCommandLine(const char* command, char* buf, std::size_t size);

// Replaces the process image with `path`, arguments argv (null-terminated)
// and the current environment. Returns only on failure, with -1.
int ExecReplace(const char* path, char* const argv[]);

}  // namespace plat
