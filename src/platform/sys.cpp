/*
 * Wraps the Linux calls for files, flash devices, time, the terminal, threads and shared libraries
 * in small functions. Failed file calls leave their reason in errno, where LastError and ErrorText
 * find it, while failed library loads leave a text for LibraryError. ReadFull and WriteAll loop
 * over Read and Write, which already retry after EINTR. Sleeping and monotonic time go through a
 * Clock that SetClock can replace, with the system's own functions as the fallback.
 */
#include "platform/sys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <mtd/mtd-user.h>

#include "platform/text.h"

// MtdGetInfo hands an MtdInfo to the kernel as if it were a mtd_info_user, so the two must have
// the same size.
static_assert(sizeof(plat::MtdInfo) == sizeof(mtd_info_user));
static_assert(sizeof(mtd_info_user) == 32);
// The second byte of a request number is the size of its argument: 0x20 here is the 32 bytes
// asserted above, and 0x08 below is the size of a start and length pair or of one 64-bit offset.
static_assert(MEMGETINFO == 0x80204d01UL);
static_assert(MEMERASE == 0x40084d02UL);
static_assert(MEMUNLOCK == 0x40084d06UL);
static_assert(MEMGETBADBLOCK == 0x40084d0bUL);
static_assert(sizeof(termios) <= sizeof(plat::TermState::raw));
static_assert(sizeof(pthread_mutex_t) <= 64);

namespace plat {

int LastError() {
    return errno;
}
void ClearError() {
    errno = 0;
}
// The text may live in a buffer that a later call reuses, so use or copy it before asking for
// another.
const char* ErrorText() {
    return std::strerror(errno);
}
const char* ErrorTextOf(int error) {
    return std::strerror(error);
}

// Without kWrite the file is opened read-only, even if kRead is missing too. `perm` matters only
// when kCreate makes a new file. Every descriptor is closed on exec; PlaceInheritedAt is the way
// to pass one on.
int Open(const char* path, unsigned mode, unsigned perm) {
    int flags = 0;
    if ((mode & kRead) && (mode & kWrite)) {
        flags = O_RDWR;
    } else if (mode & kWrite) {
        flags = O_WRONLY;
    } else {
        flags = O_RDONLY;
    }
    if (mode & kCreate)
        flags |= O_CREAT;
    if (mode & kTruncate)
        flags |= O_TRUNC;
    if (mode & kSync)
        flags |= O_SYNC;
    if (mode & kNoFollow)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(perm));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Removes the old name, then insists on creating a new file. If another process puts something at
// `path` between the two steps, O_EXCL makes the open fail instead of using it.
int CreateFreshFile(const char* path, mode_t mode) {
    if (::unlink(path) != 0 && errno != ENOENT)
        return -1;
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Not repeated after EINTR: Linux has released the descriptor by then, and a second close could
// hit one that another thread just received.
int Close(int fd) {
    return ::close(fd);
}

long Read(int fd, void* buf, std::size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

long Write(int fd, const void* buf, std::size_t n) {
    ssize_t r;
    do {
        r = ::write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
}

// Reads until `n` bytes or the end of the file: 10 available bytes with n = 16 return 10. An error
// returns -1 even if some bytes had already arrived.
long long ReadFull(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        long r = Read(fd, p + done, n - done);
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

// An error after some progress returns the count so far, so compare the result with `n`: if 60 of
// 100 bytes are written before the disk is full, the result is 60. Only a failure on the first
// write gives -1.
long WriteAll(int fd, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        long r = Write(fd, p + done, n - done);
        if (r < 0) {
            return done == 0 ? r : static_cast<long>(done);
        }
        if (r == 0) {
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long>(done);
}

long long Seek(int fd, long long offset) {
    return static_cast<long long>(::lseek(fd, static_cast<off_t>(offset), SEEK_SET));
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

// Others may be able to read the file but not write it. A symbolic link is refused, because lstat
// looks at the link itself. *size is set only on success.
bool IsOwnPrivateFile(const char* path, long long* size) {
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    *size = static_cast<long long>(st.st_size);
    return true;
}

int RemoveFile(const char* path) {
    return ::unlink(path);
}

bool IsReadableExecutable(const char* path) {
    return ::access(path, R_OK | X_OK) == 0;
}

// Requiring a single link refuses a file that is also reachable under another name.
bool IsOwnExecutable(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & S_IXUSR) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           st.st_nlink == 1;
}

// Unlike RemoveFile, treats a name that is already gone as success.
int RemoveName(const char* path) {
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Follows symbolic links, unlike Exists and IsOwnPrivateFile.
long long FileSize(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

long long FileSizeFd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

// The result has three values, and -1 is also true in a condition: compare with 1.
int IsRegularFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int IsCharDevice(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return S_ISCHR(st.st_mode) ? 1 : 0;
}

// readlink adds no terminator and does not report a cut, so both are handled here. A result equal
// to `size` means the text may be cut: with size 8, a target of 8 or more characters leaves 7 in
// `buf` and returns 8.
long ReadLink(const char* path, char* buf, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    ssize_t n = ::readlink(path, buf, size);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    if (static_cast<std::size_t>(n) >= size) {
        buf[size - 1] = '\0';
        return static_cast<long>(size);
    }
    buf[n] = '\0';
    return static_cast<long>(n);
}

int StatfsType(const char* path, unsigned long* type) {
    struct statfs sf;
    if (::statfs(path, &sf) != 0) {
        return -1;
    }
    *type = static_cast<unsigned long>(sf.f_type);
    return 0;
}

int HardLink(const char* target, const char* linkPath) {
    return ::link(target, linkPath);
}
int Rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int Truncate(int fd, long long length) {
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(length));
    } while (r < 0 && errno == EINTR);
    return r;
}
// Waits until the lock is free. A signal can end the wait with -1 and EINTR, as there is no retry
// here.
int LockExclusive(int fd) {
    return ::flock(fd, LOCK_EX);
}
int Unlock(int fd) {
    return ::flock(fd, LOCK_UN);
}
// The type is checked on the open descriptor, not on the name, so the file checked is the file
// used even if the name is replaced afterwards. *size is set only on success.
int OpenRegularFile(const char* path, bool writable, long long* size) {
    int fd;
    do {
        fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        ::close(fd);
        errno = S_ISREG(st.st_mode) ? e : EINVAL;
        return -1;
    }
    *size = static_cast<long long>(st.st_size);
    return fd;
}

int CreatePrivateCopy(const char* tmpDir) {
    int fd = ::memfd_create("Program.bin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Only a kernel that lacks memfd or one of its flags leads to the file fallback; other
    // failures, such as too many open files, are returned as they are.
    if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) {
        return fd;
    }
    std::string dir = std::string(tmpDir) + "/.update-copy-XXXXXX";
    // mkdtemp fills in the X characters in place and makes a directory that only this user can
    // enter.
    if (::mkdtemp(dir.data()) == nullptr) {
        return -1;
    }
    std::string file = dir + "/Program.bin";
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // File and directory are removed at once, so the content lives only as long as the descriptor.
    // The errno of open is kept across the clean-up.
    int e = errno;
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    errno = e;
    return fd;
}

int SealPrivateCopy(int fd) {
    constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    if (::fcntl(fd, F_ADD_SEALS, kSeals) == 0) {
        return 0;
    }
    // A file that does not support seals answers EINVAL; it is accepted if it passes the ownership
    // and link checks of IsPrivateCopy.
    return errno == EINVAL && IsPrivateCopy(fd) ? 0 : -1;
}

// With seals, the copy must be sealed against writing, shrinking and growing. Where seals are not
// supported, it must be a regular file of this user with no name left and no access for others:
// mode 0600 passes, 0640 does not.
bool IsPrivateCopy(int fd) {
    constexpr int kNeeded = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals >= 0) {
        return (seals & kNeeded) == kNeeded;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Makes `fd` available to executed programs under the number `target`. A target already in use is
// refused with EBUSY, because dup2 would silently close it. In the dup2 case the original `fd`
// stays open.
int PlaceInheritedAt(int fd, int target) {
    if (fd == target) {
        // dup2 onto the same number does nothing, so the close-on-exec flag has to be cleared
        // directly.
        return ::fcntl(fd, F_SETFD, 0);
    }
    if (::fcntl(target, F_GETFD) >= 0 || errno != EBADF) {
        errno = EBUSY;
        return -1;
    }
    return ::dup2(fd, target) == target ? 0 : -1;
}

bool IsOpenFd(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

// Frees the storage of the range, which then reads as zeros; the file keeps its length.
int PunchHole(int fd, long long offset, long long length) {
    return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length));
}

void SyncAll() {
    ::sync();
}

int Ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

int MtdGetInfo(int fd, MtdInfo* info) {
    std::memset(info, 0, sizeof *info);
    return ::ioctl(fd, MEMGETINFO, reinterpret_cast<mtd_info_user*>(info));
}

// `start` and `length` count bytes, not erase blocks.
int MtdErase(int fd, std::uint32_t start, std::uint32_t length) {
    erase_info_user e{start, length};
    return ::ioctl(fd, MEMERASE, &e);
}

int MtdUnlock(int fd, std::uint32_t start, std::uint32_t length) {
    erase_info_user e{start, length};
    return ::ioctl(fd, MEMUNLOCK, &e);
}

// Above 0 for a bad block, 0 for a good one, negative on error.
int MtdGetBadBlock(int fd, long long offset) {
    __kernel_loff_t off = static_cast<__kernel_loff_t>(offset);
    return ::ioctl(fd, MEMGETBADBLOCK, &off);
}

// aligned_alloc wants a size that is a multiple of the alignment, so `n` is rounded up to whole
// pages: 5000 becomes 8192, and 0 becomes 4096. Release the buffer with std::free.
void* AllocIoBuffer(std::size_t n) {
    constexpr std::size_t kPage = 4096;
    const std::size_t rounded = (n + kPage - 1) / kPage * kPage;
    return std::aligned_alloc(kPage, rounded == 0 ? kPage : rounded);
}

namespace {

void SystemSleepMillis(unsigned ms) {
    struct timespec ts {
        // 1500 ms becomes 1 second and 500000000 nanoseconds.
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    // nanosleep writes the time left into ts, so an interrupted sleep continues with the rest
    // instead of starting over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::uint64_t SystemMonotonicMillis() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec / 1000000L);
}

std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

// Returns the previous clock so that the caller can put it back; nullptr selects the system's.
// Only the pointer is stored, so the Clock must outlive its use.
const Clock* SetClock(const Clock* clock) {
    return g_clock.exchange(clock);
}

void SleepSeconds(unsigned seconds) {
    if (const Clock* c = g_clock.load(std::memory_order_acquire); c != nullptr) {
        c->SleepMillis(seconds * 1000u);
        return;
    }
    struct timespec ts {
        static_cast<time_t>(seconds), 0
    };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SleepMillis(unsigned ms) {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    (c != nullptr ? c->SleepMillis : SystemSleepMillis)(ms);
}

std::uint64_t MonotonicMillis() {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    return (c != nullptr ? c->MonotonicMillis : SystemMonotonicMillis)();
}

// A variable that is set but empty counts as unset.
const char* EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// `bound` must not be 0. A failed draw also returns 0, which callers cannot tell from a drawn 0.
std::uint64_t RandomBelow(std::uint64_t bound) {
    std::uint64_t x = 0;
    if (::getrandom(&x, sizeof x, 0) != static_cast<ssize_t>(sizeof x)) {
        return 0;
    }
    return x % bound;
}

LocalTime Now() {
    time_t now = ::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    // tm counts years from 1900 and months from 0: 125 and 0 become 2025 and 1.
    return LocalTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                     tmv.tm_hour,        tmv.tm_min,     tmv.tm_sec};
}

bool CpuHasCarrylessMultiply() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return false;
    }
    // SSSE3 and SSE4.1 are required along with the multiply itself; a processor lacking one of
    // them gets false.
    return (c & bit_PCLMUL) != 0 && (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return false;
#endif
}

bool CpuHasWideCarrylessMultiply() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The OSXSAVE bit must be tested before xgetbv runs, which is an illegal instruction without
    // it.
    if (!CpuHasCarrylessMultiply() || __get_cpuid(1, &a, &b, &c, &d) == 0 ||
        (c & bit_OSXSAVE) == 0) {
        return false;
    }
    unsigned xlo = 0, xhi = 0;
    // Reads which register states the operating system saves for each thread; processor support
    // alone is not enough. A low half of 0x07, for example, lacks the ZMM bits and is refused
    // below.
    __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    // SSE, AVX, opmask and both halves of the upper ZMM state.
    if ((xlo & 0xE6u) != 0xE6u) {
        return false;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return false;
    }
    return (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (c & bit_VPCLMULQDQ) != 0;
#else
    return false;
#endif
}

int SendSignal(int pid, int signal) {
    return ::kill(static_cast<pid_t>(pid), signal);
}

namespace {
termios* Term(TermState* s) {
    return reinterpret_cast<termios*>(s->raw);
}
const termios* Term(const TermState* s) {
    return reinterpret_cast<const termios*>(s->raw);
}
}  // namespace

// Fails when standard input is not a terminal. TermNoEcho and TermRaw only edit the state filled
// in here; nothing changes on the terminal until one of the TermApply functions runs.
int TermGet(TermState* state) {
    std::memset(state, 0, sizeof *state);
    return ::tcgetattr(STDIN_FILENO, Term(state));
}

void TermNoEcho(TermState* state) {
    // ECHONL has to go too, since it echoes the line end even when ECHO is off.
    Term(state)->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
}

// Raw mode also turns off signal keys: Ctrl-C arrives as a byte, not as SIGINT.
void TermRaw(TermState* state) {
    ::cfmakeraw(Term(state));
}

// Waits for pending output and discards input typed but not yet read, whereas TermApplyNow
// switches at once and keeps it.
int TermApplyFlush(const TermState* state) {
    return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, Term(state));
}

int TermApplyNow(const TermState* state) {
    return ::tcsetattr(STDIN_FILENO, TCSANOW, Term(state));
}

// The thread is detached, so nobody can join it, and `arg` must stay valid for as long as `body`
// uses it. The pthread calls return their error code, so errno does not explain a -1.
int FUNC_CreateThread(void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t tid;
    if (pthread_create(&tid, &attr, body, arg) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_attr_destroy(&attr);
    return 0;
}

namespace {
pthread_mutex_t* M(unsigned char* s) {
    return reinterpret_cast<pthread_mutex_t*>(s);
}
}  // namespace

namespace {
char g_libraryError[256];

void KeepLibraryError() {
    // dlerror gives each error only once, so its text is copied for LibraryError to return later.
    const char* e = dlerror();
    CopyCut(g_libraryError, sizeof g_libraryError, e != nullptr ? e : "unknown error");
}
}  // namespace

void* LoadLibrary(const char* name) {
    // RTLD_NOW resolves the library's functions while loading, so a missing one fails here and not
    // at its first call.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        KeepLibraryError();
    }
    return library;
}

void* LibrarySymbol(void* library, const char* symbol) {
    // Clears an older error, so that the text kept below belongs to this lookup.
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        KeepLibraryError();
    }
    return address;
}

const char* LibraryError() {
    return g_libraryError;
}

// Stops at the first missing symbol. Earlier slots are filled by then, so after false none of them
// may be taken as a sign that the library is usable. The library stays loaded because the slots
// point into it.
bool LoadLibrarySymbols(const char* name, const LibrarySlot* slots, std::size_t count) {
    void* library = LoadLibrary(name);
    if (library == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        *slots[i].Address = LibrarySymbol(library, slots[i].Symbol);
        if (*slots[i].Address == nullptr) {
            return false;
        }
    }
    return true;
}

Mutex::Mutex() {
    // Builds the mutex inside the object's own storage, ready for use without a call to Init.
    new (storage_) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER);
}
Mutex::~Mutex() {
    // The mutex must be unlocked by now; destroying a locked one is undefined.
    pthread_mutex_destroy(M(storage_));
}
int Mutex::Init() {
    return pthread_mutex_init(M(storage_), nullptr);
}
void Mutex::Lock() {
    pthread_mutex_lock(M(storage_));
}
void Mutex::Unlock() {
    pthread_mutex_unlock(M(storage_));
}

}  // namespace plat
