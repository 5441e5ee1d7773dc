// Thin wrappers over the operating system. Code outside src/platform never
// includes an OS header; it calls these. Every function returns the system
// call's result (-1 on failure) and leaves errno for ErrorText()/LastError().
// Paths are effective paths (see paths.h: pass fixed paths through Dev()).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace plat {

// ---- errors ----
int LastError();
void ClearError();
const char* ErrorText();                     // strerror(errno)
const char* ErrorTextOf(int error);          // strerror(error)
inline constexpr int kErrNotSupported = 95;  // EOPNOTSUPP
inline constexpr int kErrInterrupted = 4;    // EINTR

// ---- files ----
enum OpenMode : unsigned {
    kRead = 1u << 0,
    kWrite = 1u << 1,  // kRead|kWrite = read-write
    kCreate = 1u << 2,
    kTruncate = 1u << 3,
    kSync = 1u << 4,
    kNoFollow = 1u << 5,  // a symbolic link at the name is an error (O_NOFOLLOW)
};
int Open(const char* path, unsigned mode, unsigned perm = 0666);
// A fixed name in a directory others can write to (/tmp): removes the name,
// then creates the file exclusively (O_EXCL), never following a symbolic
// link, opened write-only and close-on-exec with `mode`. Whatever stood at
// the name before (a link, a file of another user) is neither followed nor
// reused. The descriptor, or -1 with errno (EEXIST when the name reappeared
// between the removal and the creation).
int CreateFreshFile(const char* path, mode_t mode);
int Close(int fd);
// Both repeat interrupted calls. Read returns 0 at end of file.
long Read(int fd, void* buf, std::size_t n);
long Write(int fd, const void* buf, std::size_t n);
// Reads until n bytes have arrived or the file ends. The bytes read, or -1
// when a read fails.
long long ReadFull(int fd, void* buf, std::size_t n);
// Writes all n bytes, repeating partial and interrupted writes. Returns n,
// the bytes written before a later failure, or -1 if the first write failed.
long WriteAll(int fd, const void* buf, std::size_t n);
// Seeks from the start of the file; returns the new offset or -1.
long long Seek(int fd, long long offset);

bool Exists(const char* path);
// True when `path` itself (not a link's target) is a regular file owned by
// this process's user and writable by nobody else; its size in *size.
bool IsOwnPrivateFile(const char* path, long long* size);
// Removes a file name (unlink); 0, or -1 with errno (ENOENT when absent).
int RemoveFile(const char* path);
bool IsReadableExecutable(const char* path);
// A program file this process's user made and nobody else can change: a
// regular file (not a link), owned by the effective user, executable by it,
// writable by neither group nor others, with one name.
bool IsOwnExecutable(const char* path);
// Removes the name (unlink); 0 also when it did not exist, else -1.
int RemoveName(const char* path);
// Size from the file status, -1 when it cannot be read.
long long FileSize(const char* path);
long long FileSizeFd(int fd);
// 1 for a character device, 0 for anything else, -1 when fstat fails.
int IsCharDevice(int fd);
// 1 for a regular file, 0 for anything else, -1 when fstat fails.
int IsRegularFile(int fd);
// The link target in buf (NUL-terminated); returns its length, or -1. A
// target that fills the buffer returns size (the caller treats it as unreadable).
long ReadLink(const char* path, char* buf, std::size_t size);
// The file system type (f_type) that statfs reports, or -1 with errno.
int StatfsType(const char* path, unsigned long* type);
int HardLink(const char* target, const char* linkPath);
int Rename(const char* from, const char* to);
// Sets the file's length (ftruncate); 0 or -1.
int Truncate(int fd, long long length);
int LockExclusive(int fd);  // flock(LOCK_EX)
int Unlock(int fd);         // flock(LOCK_UN)
void SyncAll();

// ---- the package copy ----
// Opens a file to read once: read-only, never through a symbolic link, and
// only a regular file (else -1 with EINVAL). Its size in *size.
// With `writable` it is opened read-write (for PunchHole).
int OpenRegularFile(const char* path, bool writable, long long* size);
// A new, empty file for a private copy, open read-write: a memory file
// (memfd) that can be sealed; where the kernel has none, a file created
// exclusively in a fresh 0700 directory under `tmpDir` whose name and
// directory are removed at once, so it is reached only through this
// descriptor. The descriptor (close-on-exec), or -1.
int CreatePrivateCopy(const char* tmpDir);
// Seals a memory file against writes, shrinking and growing; a nameless
// fallback file has nothing to seal. 0, or -1.
int SealPrivateCopy(int fd);
// Whether `fd` is such a copy: a memory file sealed against writes and
// resizing, or a file without a name owned by this user and by nobody else
// readable or writable.
bool IsPrivateCopy(int fd);
// Puts a duplicate of `fd` at descriptor `target`, inherited by programs
// this process starts; 0, or -1 (also when `target` is already in use).
int PlaceInheritedAt(int fd, int target);
// Whether descriptor `fd` is open.
bool IsOpenFd(int fd);
// Gives the pages of [offset, offset + length) of a file back to the
// system, leaving zeros (hole punching); 0, or -1 where not supported.
int PunchHole(int fd, long long offset, long long length);

// ---- MTD character devices ----
struct MtdInfo {  // the kernel's mtd_info_user
    std::uint8_t type;
    std::uint32_t flags;
    std::uint32_t size;
    std::uint32_t erasesize;
    std::uint32_t writesize;
    std::uint32_t oobsize;
    std::uint64_t padding;
};
inline constexpr std::uint8_t kMtdRam = 1;
inline constexpr std::uint8_t kMtdNorFlash = 3;
inline constexpr std::uint8_t kMtdNandFlash = 4;
inline constexpr unsigned long kMemGetInfo = 0x80204d01UL;
inline constexpr unsigned long kMemErase = 0x40084d02UL;
inline constexpr unsigned long kMemUnlock = 0x40084d06UL;
inline constexpr unsigned long kMemGetBadBlock = 0x40084d0bUL;
inline constexpr unsigned long kNvramSet = 0x40615UL;
int MtdGetInfo(int fd, MtdInfo* info);
int MtdErase(int fd, std::uint32_t start, std::uint32_t length);
int MtdUnlock(int fd, std::uint32_t start, std::uint32_t length);
int MtdGetBadBlock(int fd, long long offset);  // >0 bad, 0 good, -1 error
int Ioctl(int fd, unsigned long request, void* arg);

// ---- memory ----
// A buffer of n bytes for bulk reads and writes, starting on a page boundary
// (the kernel copies into and out of page-aligned buffers several times
// faster than into merely word-aligned ones). Its contents are undefined;
// nullptr when memory is short. Release it with std::free.
void* AllocIoBuffer(std::size_t n);

// ---- processor ----
// True when the processor has a 64-bit carry-less multiply usable from user
// space (x86-64: PCLMULQDQ with SSSE3 and SSE4.1; aarch64: PMULL).
bool CpuHasCarrylessMultiply();
// True when the carry-less multiply also works on 512-bit registers
// (x86-64: VPCLMULQDQ with AVX-512F and AVX-512BW, register state enabled by
// the operating system). Always false elsewhere.
bool CpuHasWideCarrylessMultiply();

// ---- environment ----
// The value of an environment variable, nullptr when unset or empty.
const char* EnvValue(const char* name);

// ---- randomness ----
// A number in [0, bound) from the system's random source (bound > 0); 0
// when that source cannot be read.
std::uint64_t RandomBelow(std::uint64_t bound);

// ---- time ----
// Milliseconds of a clock that only moves forward (CLOCK_MONOTONIC).
std::uint64_t MonotonicMillis();

void SleepSeconds(unsigned seconds);
void SleepMillis(unsigned ms);

// The clock the two calls above use: the system's (CLOCK_MONOTONIC and
// nanosleep) unless another one is installed. A test installs its own at
// start-up; the product never does.
struct Clock {
    std::uint64_t (*MonotonicMillis)();
    void (*SleepMillis)(unsigned ms);
};
// Installs `clock` (nullptr: the system's again) before the threads that
// wait start; returns the one it replaces (nullptr: the system's).
const Clock* SetClock(const Clock* clock);
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime Now();

// ---- processes ----
int SendSignal(int pid, int signal);
inline constexpr int kSigTerm = 15;

// ---- terminal (standard input) ----
struct TermState {
    alignas(8) unsigned char raw[128];
};
int TermGet(TermState* state);
// Clears ECHO and ECHONL in the local modes.
void TermNoEcho(TermState* state);
// The standard raw settings (cfmakeraw).
void TermRaw(TermState* state);
int TermApplyFlush(const TermState* state);  // TCSAFLUSH
int TermApplyNow(const TermState* state);    // TCSANOW

// ---- threads ----
// Creates a detached thread running body(arg); 0, or -1 on any failure.
int FUNC_CreateThread(void* (*body)(void*), void* arg);

// ---- shared libraries ----
// Loads a shared library by its file name (resolved like the loader does) and
// binds every symbol at once; nullptr when it cannot be loaded, with the
// loader's reason in LibraryError(). Loaded libraries stay for the process.
void* LoadLibrary(const char* name);
// The address of `symbol` in a loaded library, nullptr when it has none.
void* LibrarySymbol(void* library, const char* symbol);
// The loader's text for the last failure of LoadLibrary or LibrarySymbol.
const char* LibraryError();
// One function a library must provide, and where its address goes.
struct LibrarySlot {
    const char* Symbol;
    void** Address;
};
// Loads `name` and fills every slot; false, with the reason in
// LibraryError(), when the library or any symbol is missing.
bool LoadLibrarySymbols(const char* name, const LibrarySlot* slots, std::size_t count);

class Mutex {
  public:
    Mutex();
    ~Mutex();
    int Init();  // re-initialises with default attributes; 0 on success
    void Lock();
    void Unlock();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

  private:
    alignas(16) unsigned char storage_[64];
};

class LockGuard {
  public:
    explicit LockGuard(Mutex& m) : m_(m) { m_.Lock(); }
    ~LockGuard() { m_.Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Mutex& m_;
};

}  // namespace plat

using plat::FUNC_CreateThread;
