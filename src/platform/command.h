// Running shell commands and programs, quoting, clean-up and reboot.
//
// Product code outside src/platform makes a shell command only with
// plat::ShellLine and runs a tool only with plat::Argv (scripts/check-commands
// holds it to that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Runs `command` with /bin/sh and waits. 0, the exit code 1..255, or -1 when
// the shell could not run or was ended by a signal.
int FUNC_System(const char* command);

namespace plat {
class ShellLine;
}

// Runs `copyCommand` (a cp onto `target`) with the shell after making
// `target` a fresh, empty program file of this run (plat::CreateFreshFile,
// mode 0755): whatever stood at the name before is neither followed nor
// kept, and nobody else can replace the new file in the sticky /tmp. The
// command's result, or -1 when the file cannot be made.
int FUNC_CopyIntoFreshFile(const plat::ShellLine& copyCommand, const char* target);

// Runs argv[0] (a path, no PATH search) without a shell and waits, reporting
// stops, continues and signals. The exit status 0..255, -1 after a signal or
// a failed wait, or the failed vfork's result.
int FUNC_ExecArgv(char* const argv[]);

// Runs another stage of the update (argv[0] a path, no shell) and waits for
// it, whatever signals this process gets meanwhile: the stop signals are
// held back (plat::DeferStopSignals) and passed on to the stage, which ends
// at its next safe point, so it is never left running on its own. The exit
// status 0..255, 128 + the signal that ended it, or -1 when it cannot run.
int FUNC_RunStage(char* const argv[]);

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

// A shell command line made of parts that stay apart: literal text written
// in the program, fixed recorder paths, outside values and secrets. The line
// that runs and the text that is logged (Shown) are built side by side; they
// differ only where a secret stands.
class ShellLine {
  public:
    // Text written in the program itself: tool names, options, operators.
    ShellLine& Text(std::string_view literal);
    ShellLine& Number(long long value);
    // A fixed recorder path (platform/paths.h) as one word: its effective
    // path, quoted only when a device root brings characters the shell would
    // act on.
    ShellLine& Path(const char* fixedPath);
    // A value from outside (the command line, a package, a file) as one
    // shell-quoted word; nullptr reads as "".
    ShellLine& Value(std::string_view value);
    ShellLine& Value(const char* value);
    // A secret as one shell-quoted word; Shown has `shown` quoted in its place.
    ShellLine& Secret(const char* value, std::string_view shown);
    // Another line's parts, in order.
    ShellLine& Append(const ShellLine& other);

    // The text to log.
    const std::string& Shown() const { return shown_; }
    std::size_t Size() const { return line_.size(); }
    bool Empty() const { return line_.empty(); }
    // Whether the line fits a buffer of `size` bytes with its terminator.
    bool Fits(std::size_t size) const { return line_.size() < size; }
    // The line into `buf`; a line that does not fit (would be cut) is
    // refused: false, and `buf` is left "" when it has room for that.
    bool CopyTo(char* buf, std::size_t size) const;

    // Runs the line with the shell and waits (FUNC_System's result).
    int Run() const;
    // Runs it through a pipe and keeps the first line of its output
    // (ReadCommandLine's result).
    int ReadFirstLine(char* buf, std::size_t size) const;

  private:
    std::string line_;
    std::string shown_;
};

// A tool's argument vector: each value one argument, run without a shell,
// so a path with blanks or of any length reaches the tool as it is. Text()
// is the command as it is logged: the words joined by single blanks.
class Argv {
  public:
    Argv& operator<<(const char* word);
    Argv& operator<<(std::uint32_t value);
    std::string Text() const;
    // FUNC_ExecArgv on the words.
    int Run();
    // FUNC_RunStage on the words.
    int RunStage();

  private:
    int Run(int (*runner)(char* const[]));
    std::vector<std::string> words_;
};

}  // namespace plat
