// The tests' own support library, shared by the unit and the system tests:
// whole-file helpers, host shell words and a device root for a test process.
// It sits on the platform library only (paths, the device root, the log).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// Whole-file helpers on host paths; both throw std::runtime_error when the
// file cannot be opened.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The content of a file, empty when there is none (or it cannot be read).
std::string ReadFileIfAny(const std::string& path);
// Writes a file, creating its directories first, and gives it `mode`.
void PutFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Whether a name exists (a dangling link counts).
bool Exists(const std::string& path);
// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// The pieces of a text between the separators (one piece more than there
// are separators).
std::vector<std::string> Split(const std::string& text, char separator);
// `n` deterministic pseudo-random bytes: the same `seed`, the same bytes.
std::string RandomBytes(std::size_t n, unsigned seed = 1);

// One word for the host shell, quoted.
std::string ShellWord(const std::string& text);
// A host program run with its words quoted, standard error joined to its
// output: the exit status (128 after a signal) and everything it printed.
struct ProgramResult {
    int status;
    std::string out;
};
ProgramResult RunProgram(const std::vector<std::string>& argv);

// A fresh directory <prefix>XXXXXX under $TMPDIR (else /tmp, see
// temp_dir.h); throws when it cannot be made.
std::string TempDir(const char* prefix = "nvrt");
// Removes a tree under that directory (nothing else).
void RemoveTree(const std::string& path);
// Whether the trees the tests make are kept for a look afterwards
// (SIMTEST_KEEP set).
bool KeepTrees();

// A TempDir(prefix) for the lifetime of the object, removed with it.
class TempTree {
  public:
    explicit TempTree(const char* prefix = "nvrt") : path_(TempDir(prefix)) {}
    ~TempTree() { RemoveTree(path_); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The device root of a whole test process. The updater reads its device root
// once per process, so the process's tests share one; InstallProcessRoot()
// registers it as a GoogleTest environment that makes it before the first
// test (the process's UPDATE_DEVICE_ROOT points there, the run log is open)
// and removes it after the last. A test program that a test process starts
// (with that environment) takes over its parent's root instead, and leaves
// it in place.
enum class RootKind {
    kEmpty,     // bare directories /var/log, /proc and /tmp
    kRecorder,  // a simulated recorder (devsim create)
};
void InstallProcessRoot(const char* prefix, RootKind kind);
// For a helper program without GoogleTest that a test process starts: takes
// over the parent's device root and opens the run log; false when the
// program was not started by a test process or the log cannot be opened.
bool AdoptParentRoot();
// The process's device root, and a recorder path under it.
const std::string& ProcessRoot();
std::string ProcessPath(const std::string& recorderPath);

}  // namespace testkit
