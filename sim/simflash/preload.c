/* libsimflash.so: preloaded into every process of a simulated recorder, it
 * makes each backing file that has a geometry sidecar behave like an MTD
 * character device (see geometry.h). All other files pass straight through.
 *
 * Tracked are descriptors from open/open64/openat/openat64 and their dup,
 * dup2 and dup3 copies. Not covered: stdio streams (glibc opens and reads
 * them internally), mmap, readv/writev, splice, and descriptors inherited
 * across exec (a new process does not know them). The faults and trace files
 * (geometry.h) take effect for devices opened after they were created. A NAND
 * device also answers SF_IOC_PROGRAM_ERASED (geometry.h), after which its
 * descriptor's writes stop at the first page that is not erased. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include "geometry.h"
#include "standin.h"

/* Descriptors at or above this number cannot be tracked. open_flash refuses to hand one out, and
   lookup and detach treat such numbers as ordinary files. */
#define MAX_FDS 4096
/* nvram_set writes this same number as text into the journal, so a change here has to be made
   there too. */
#define NVRAM_SET 0x40615UL
/* ENOTSUPP is a kernel-internal error number that errno.h does not define, and it differs from
   ENOTSUP. Lock requests on NAND return it. */
#define KERNEL_ENOTSUPP 524

/* The layout of the argument that comes with NVRAM_SET: flash_ioctl passes the caller's pointer on
   as this struct, so field order and sizes are part of the interface. Either array may be filled
   to its last byte with no terminator, which nvram_set allows for. */
struct nvram_item {
    char name[64];
    char value[1024];
};

/* The state of one opened device. All descriptors duplicated from one another point to the same
   struct, so they share position, access mode and the erased-only setting, as real duplicates
   share an open file description. refs counts the g_fds slots that point here; it changes only
   under g_lock, and the struct is freed when it reaches zero. */
struct sfile {
    int refs;
    int accmode; /* O_RDONLY, O_WRONLY or O_RDWR as opened */
    uint64_t pos;
    unsigned minor;
    int faults;     /* ROOT/var/sim/faults existed when the device was opened */
    int traced;     /* ROOT/var/sim/flash.trace existed when the device was opened */
    int erasedOnly; /* writes program erased pages only (SF_IOC_PROGRAM_ERASED) */
    /* A private copy of the sidecar's contents. ioctl reloads it before each request; reads,
       writes and seeks use whatever copy is there. */
    struct sf_geometry g;
    char path[SF_PATH];
    char root[SF_PATH];
    char dev[256];
};

/* Indexed by descriptor number; NULL means the descriptor is not simulated flash and its calls go
   to the C library. Slots are written under g_lock, but lookup reads them without it, hence the
   atomic release store and acquire load: a reader that sees a pointer also sees the filled-in
   struct. */
static struct sfile* g_fds[MAX_FDS];
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static struct sfile* lookup(int fd) {
    if (fd < 0 || fd >= MAX_FDS)
        return NULL;
    return __atomic_load_n(&g_fds[fd], __ATOMIC_ACQUIRE);
}

static void put(struct sfile* f) {
    pthread_mutex_lock(&g_lock);
    /* The decision to free is taken under the lock, so exactly one caller sees the count reach
       zero. */
    int last = --f->refs == 0;
    pthread_mutex_unlock(&g_lock);
    if (last)
        free(f);
}

static void attach(int fd, struct sfile* f) {
    pthread_mutex_lock(&g_lock);
    /* The new reference is counted before the old one is dropped. If the slot already holds the
       same struct, the count goes from 1 to 2 and back to 1 instead of touching zero and freeing
       the struct just stored. The caller must have checked that fd is below MAX_FDS. */
    ++f->refs;
    struct sfile* old = g_fds[fd];
    __atomic_store_n(&g_fds[fd], f, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
    /* put takes g_lock itself and the mutex is not recursive, so it may only be called after the
       unlock. */
    if (old != NULL)
        put(old);
}

static void detach(int fd) {
    if (fd < 0 || fd >= MAX_FDS)
        return;
    pthread_mutex_lock(&g_lock);
    struct sfile* old = g_fds[fd];
    __atomic_store_n(&g_fds[fd], NULL, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
    if (old != NULL)
        put(old);
}

/* NEXT(read, read_fn) defines next_read(), which returns the definition of read that follows this
   library in the search order, normally the C library's. Calling read directly from here would
   come back to the wrapper. The pointer is looked up on first use and then kept; threads that race
   on it store the same value. */
#define NEXT(name, type)                        \
    static type next_##name(void) {             \
        static type fn;                         \
        if (fn == NULL)                         \
            fn = (type)dlsym(RTLD_NEXT, #name); \
        return fn;                              \
    }

/* The types for open, openat and ioctl have to stay variadic like the real functions, since
   calling a variadic function through a pointer of another type is undefined. */
typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*close_fn)(int);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef off_t (*lseek_fn)(int, off_t, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*fstat_fn)(int, struct stat*);
typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef int (*fxstat_fn)(int, int, struct stat*);
typedef ssize_t (*pread64_fn)(int, void*, size_t, off64_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef off64_t (*lseek64_fn)(int, off64_t, int);
typedef int (*fstat64_fn)(int, struct stat64*);
typedef int (*stat64_fn)(const char*, struct stat64*);
typedef int (*fstatat64_fn)(int, const char*, struct stat64*, int);
typedef int (*fxstat64_fn)(int, int, struct stat64*);
typedef int (*xstat64_fn)(int, const char*, struct stat64*);
typedef int (*xstat_fn)(int, const char*, struct stat*);
typedef int (*dup_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);

NEXT(open, open_fn)
NEXT(open64, open_fn)
NEXT(openat, openat_fn)
NEXT(openat64, openat_fn)
NEXT(close, close_fn)
NEXT(read, read_fn)
NEXT(write, write_fn)
NEXT(pread, pread_fn)
NEXT(pread64, pread64_fn)
NEXT(pwrite, pwrite_fn)
NEXT(pwrite64, pwrite64_fn)
NEXT(lseek, lseek_fn)
NEXT(lseek64, lseek64_fn)
NEXT(ioctl, ioctl_fn)
NEXT(fstat, fstat_fn)
NEXT(fstat64, fstat64_fn)
NEXT(stat, stat_fn)
NEXT(stat64, stat64_fn)
NEXT(lstat, stat_fn)
NEXT(lstat64, stat64_fn)
NEXT(fstatat, fstatat_fn)
NEXT(fstatat64, fstatat64_fn)
NEXT(__fxstat, fxstat_fn)
NEXT(__fxstat64, fxstat64_fn)
NEXT(__xstat, xstat_fn)
NEXT(__xstat64, xstat64_fn)
NEXT(__lxstat, xstat_fn)
NEXT(__lxstat64, xstat64_fn)
NEXT(dup, dup_fn)
NEXT(dup2, dup2_fn)
NEXT(dup3, dup3_fn)

/* A path is simulated flash when it lies in a dev directory and has a
 * sidecar that parses. */
static int is_flash_path(const char* path, struct sf_geometry* g) {
    /* This runs for nearly every open and stat in the process, so the plain text test comes first
       and spares other paths the attempt to load a sidecar. */
    if (path == NULL || strstr(path, "dev/") == NULL)
        return 0;
    return sf_load(path, g) == 0;
}

static unsigned minor_of(const char* dev) {
    /* Walks back over the trailing digits: "mtd12" gives 12. A name without trailing digits leaves
       an empty string, which strtoul turns into 0. */
    const char* p = dev + strlen(dev);
    while (p > dev && p[-1] >= '0' && p[-1] <= '9')
        --p;
    return (unsigned)strtoul(p, NULL, 10);
}

static int open_flash(int dirfd, const char* path, int flags, const struct sf_geometry* g) {
    char full[SF_PATH];
    if (path[0] != '/' && dirfd != AT_FDCWD) {
        errno = ENOTSUP;
        return -1;
    }
    /* The path is made absolute because it is kept in f->path, from which ioctl reloads the
       sidecar and to which lock and bad block changes are saved. A relative path would stop
       matching after a chdir. */
    if (path[0] == '/') {
        snprintf(full, sizeof full, "%s", path);
    } else {
        char cwd[SF_PATH];
        if (getcwd(cwd, sizeof cwd) == NULL)
            return -1;
        snprintf(full, sizeof full, "%s/%s", cwd, path);
    }
    /* The backing file is opened for reading and writing whatever the caller asked for; the
       requested mode is kept in accmode and enforced by flash_read, flash_write and flash_ioctl.
       Apart from O_CLOEXEC the caller's other flags are dropped, so O_TRUNC or O_CREAT cannot
       alter the image. */
    int fd = sf_open(sf_backing(full, g), O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd < 0)
        return -1;
    /* An untracked descriptor would give the caller the raw backing file instead of a device, so
       the open fails here. */
    if (fd >= MAX_FDS) {
        sf_close(fd);
        errno = EMFILE;
        return -1;
    }
    struct sfile* f = calloc(1, sizeof *f);
    if (f == NULL) {
        sf_close(fd);
        errno = ENOMEM;
        return -1;
    }
    f->accmode = flags & O_ACCMODE;
    f->g = *g;
    snprintf(f->path, sizeof f->path, "%s", full);
    sf_split(full, f->root, sizeof f->root, f->dev, sizeof f->dev);
    f->minor = minor_of(f->dev);
    char probe[SF_PATH + 32];
    snprintf(probe, sizeof probe, "%s/var/sim/faults", f->root);
    /* Raw system calls are used for the probes, which keeps them clear of the wrappers in this
       library. The answers are stored, so devices without these files skip the fault and trace
       work on each operation. */
    f->faults = syscall(SYS_faccessat, AT_FDCWD, probe, F_OK) == 0;
    snprintf(probe, sizeof probe, "%s/var/sim/flash.trace", f->root);
    f->traced = syscall(SYS_faccessat, AT_FDCWD, probe, F_OK) == 0;
    /* calloc left refs at 0; attach raises it to 1. It also replaces whatever the slot still held
       for an earlier descriptor of the same number. */
    attach(fd, f);
    return fd;
}

static int mode_arg(int flags, va_list ap) {
    /* The mode argument exists only when a file may be created, and reading an argument that was
       not passed is undefined. The test uses __O_TMPFILE because O_TMPFILE also contains the
       O_DIRECTORY bit and would match a plain directory open. */
    return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    struct sf_geometry g;
    if (is_flash_path(path, &g))
        return open_flash(AT_FDCWD, path, flags, &g);
    return next_open()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    struct sf_geometry g;
    if (is_flash_path(path, &g))
        return open_flash(AT_FDCWD, path, flags, &g);
    return next_open64()(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    struct sf_geometry g;
    /* A relative path under a real directory descriptor cannot be resolved from the text alone, so
       it goes to the C library as an ordinary file. */
    if ((path[0] == '/' || dirfd == AT_FDCWD) && is_flash_path(path, &g)) {
        return open_flash(dirfd, path, flags, &g);
    }
    return next_openat()(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    struct sf_geometry g;
    if ((path[0] == '/' || dirfd == AT_FDCWD) && is_flash_path(path, &g)) {
        return open_flash(dirfd, path, flags, &g);
    }
    return next_openat64()(dirfd, path, flags, mode);
}

int close(int fd) {
    /* Tracking is dropped before the real close. Once the number is free, another thread can get
       it from open, and a later detach would remove that thread's new entry. */
    detach(fd);
    return next_close()(fd);
}

static ssize_t fail(int err) {
    errno = err;
    return -1;
}

/* With ROOT/var/sim/flash.trace present, every operation on simulated flash
 * appends one line to it: "OP DEV ARG...", numbers in hexadecimal. */
static void trace(const struct sfile* f, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void trace(const struct sfile* f, const char* fmt, ...) {
    if (!f->traced)
        return;
    char path[SF_PATH];
    snprintf(path, sizeof path, "%s/var/sim/flash.trace", f->root);
    /* Tracing must not disturb the operation around it, so errno is put back at the end whatever
       happens here. The file is opened without O_CREAT: if it has been removed since the device
       was opened, nothing is recorded. */
    int saved = errno;
    int fd = sf_open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd >= 0) {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        /* A line that did not fit is dropped rather than cut. The rest goes out in a single
           append, so lines from several processes stay whole. */
        if (n > 0 && (size_t)n < sizeof line)
            syscall(SYS_write, fd, line, (size_t)n);
        sf_close(fd);
    }
    errno = saved;
}

static ssize_t flash_read(int fd, struct sfile* f, void* buf, size_t n, uint64_t off) {
    /* Traced before any check, so refused and failing reads appear in the trace too. */
    trace(f, "read %s 0x%llx 0x%zx\n", f->dev, (unsigned long long)off, n);
    if (f->accmode == O_WRONLY)
        return fail(EBADF);
    if (f->g.kind == SF_KIND_NVRAM)
        return fail(EINVAL);
    /* The fault rules are consulted only for a read that asks for bytes and starts inside the
       device. The read at the end of the device that tells a caller to stop therefore does not
       touch them. */
    if (f->faults && n > 0 && off < f->g.size && sf_fault(f->root, f->dev, "read") != 0)
        return fail(EIO);
    ssize_t r = sf_read(fd, &f->g, buf, n, off);
    if (r < 0)
        return fail((int)-r);
    /* Flips are applied after the read, to the r bytes that were actually delivered in the
       caller's buffer. */
    if (f->faults)
        sf_apply_flips(f->root, f->dev, buf, (size_t)r, off);
    return r;
}

/* The parent of process `pid`, from /proc/PID/stat; 0 when unknown. */
static pid_t parent_of(pid_t pid) {
    char path[64];
    char text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = sf_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ssize_t got = sf_pread_all(fd, text, sizeof text - 1, 0);
    sf_close(fd);
    if (got <= 0)
        return 0;
    text[sizeof text - 1] = '\0';
    /* The program name in parentheses can itself contain spaces and parentheses, so the fields are
       taken after the last one: "42 (a) b) S 7" gives state S and parent 7. */
    const char* close = strrchr(text, ')');
    int ppid = 0;
    char state = 0;
    if (close == NULL || sscanf(close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return (pid_t)ppid;
}

/* The "signal" rules of the faults file (geometry.h), before an operation. */
static void signal_rule(struct sfile* f, const char* op) {
    int sig = 0, who = 0;
    if (!f->faults || sf_signal(f->root, f->dev, op, &sig, &who) == 0)
        return;
    pid_t target = 0;
    /* who selects the receiver: 0 is this process's own group, 1 the parent, 2 the parent's
       parent. */
    if (who >= 1)
        target = (pid_t)syscall(SYS_getppid);
    if (who == 2)
        target = parent_of(target);
    /* A target of 0 means the process was not found, and passing it on would signal the own group
       instead; 1 is init. Both are left alone. The raw system call also bypasses the kill wrapper,
       so these injected signals do not show up in the journal. */
    if (who == 0 || target > 1)
        syscall(SYS_kill, who == 0 ? 0 : target, sig);
}

static ssize_t flash_write(int fd, struct sfile* f, const void* buf, size_t n, uint64_t off) {
    trace(f, "write %s 0x%llx 0x%zx\n", f->dev, (unsigned long long)off, n);
    if (f->accmode == O_RDONLY)
        return fail(EBADF);
    if (f->g.kind == SF_KIND_NVRAM)
        return fail(EINVAL);
    /* Fault and signal rules see only writes that carry data and start inside the device, the same
       condition as for reads. */
    const int counted = f->faults && n > 0 && off < f->g.size;
    if (counted)
        signal_rule(f, "write");
    /* A write of erased pages only reads them first: that read can fail. */
    if (f->erasedOnly && counted && sf_fault(f->root, f->dev, "read") != 0)
        return fail(EIO);
    /* Values 1, 4 and 5 act before any data is stored: 1 fails the write, 4 kills the whole
       process group, 5 kills this process alone. Value 3 shortens the write, and 6 lets it finish
       and then kills the group. Other values leave the write as it is. */
    int fault = counted ? sf_fault(f->root, f->dev, "write") : 0;
    if (fault == 1)
        return fail(EIO);
    if (fault == 4) {
        syscall(SYS_kill, 0, SIGKILL);
        return fail(EIO);
    }
    if (fault == 5) {
        syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
        return fail(EIO);
    }
    if (fault == 3) {
        /* a short write: the first half, in whole write units */
        size_t unit = f->g.writesize > 0 ? f->g.writesize : 1;
        /* With 2048-byte units, 6144 bytes are halved to 3072 and rounded down to 2048. A write of
           a single unit rounds down to 0, and the caller is told that nothing was written. */
        n = n / 2 / unit * unit;
        if (n == 0)
            return 0;
    }
    /* In erased-only mode the root is handed over only when a faults file existed at open;
       otherwise it is NULL. Both functions return a byte count or a negative error number, which
       is turned into errno below. */
    ssize_t r = f->erasedOnly
                    ? sf_write_erased(fd, &f->g, buf, n, off, f->faults ? f->root : NULL, f->dev)
                    : sf_write(fd, &f->g, buf, n, off);
    /* The kill comes after the write, so the data is already in the image while the caller never
       learns the result. */
    if (fault == 6)
        syscall(SYS_kill, 0, SIGKILL);
    if (r < 0)
        return fail((int)-r);
    return r;
}

ssize_t read(int fd, void* buf, size_t n) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_read()(fd, buf, n);
    /* The position is the one in the shared struct and goes to flash_read as an explicit offset.
       It moves only by the bytes delivered, so a failed read can be repeated at the same place. */
    ssize_t r = flash_read(fd, f, buf, n, f->pos);
    if (r > 0)
        f->pos += (uint64_t)r;
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_write()(fd, buf, n);
    ssize_t r = flash_write(fd, f, buf, n, f->pos);
    if (r > 0)
        f->pos += (uint64_t)r;
    return r;
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_pread()(fd, buf, n, off);
    /* Must be refused before the cast: as an unsigned number, -1 would become a huge offset past
       the end of the device. */
    if (off < 0)
        return fail(EINVAL);
    return flash_read(fd, f, buf, n, (uint64_t)off);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_pread64()(fd, buf, n, off);
    if (off < 0)
        return fail(EINVAL);
    return flash_read(fd, f, buf, n, (uint64_t)off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_pwrite()(fd, buf, n, off);
    if (off < 0)
        return fail(EINVAL);
    return flash_write(fd, f, buf, n, (uint64_t)off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_pwrite64()(fd, buf, n, off);
    if (off < 0)
        return fail(EINVAL);
    return flash_write(fd, f, buf, n, (uint64_t)off);
}

static int64_t flash_seek(struct sfile* f, int64_t off, int whence) {
    /* Any other whence, such as SEEK_DATA, gives -1 and so EINVAL. From the end of a 0x100000-byte
       device, an offset of -0x1000 leads to 0xFF000. Positions past the end are accepted; only
       negative ones are refused. */
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? (int64_t)f->pos
                   : whence == SEEK_END ? (int64_t)f->g.size
                                        : -1;
    if (base < 0 || base + off < 0)
        return fail(EINVAL);
    f->pos = (uint64_t)(base + off);
    return (int64_t)f->pos;
}

off_t lseek(int fd, off_t off, int whence) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_lseek()(fd, off, whence);
    return flash_seek(f, off, whence);
}

off64_t lseek64(int fd, off64_t off, int whence) {
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_lseek64()(fd, off, whence);
    return flash_seek(f, off, whence);
}

static int nvram_set(struct sfile* f, int fd, const struct nvram_item* item) {
    /* Each buffer is one byte larger than its field, and the precision in the format stops the
       copy at the field's end when it has no terminator. */
    char name[65];
    char value[1025];
    snprintf(name, sizeof name, "%.64s", item->name);
    snprintf(value, sizeof value, "%.1024s", item->value);
    const char* args[] = {"0x40615", name, value};
    /* The call is journaled before the status queue is asked, so a set that is made to fail still
       leaves its record. */
    standin_journal(f->root, f->dev, 3, args);
    int status = standin_status(f->root, "hal_nvram");
    if (status != 0)
        return (int)fail(EIO);
    /* Large enough for the longest item: 64 + 1 + 1024 + 1 characters and the terminator are 1091
       bytes. */
    char line[1100];
    int n = snprintf(line, sizeof line, "%s=%s\n", name, value);
    /* statx: one layout on every target (fstat's differs between the
     * kernel and the C library on 32-bit ones). */
    struct statx st;
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_SIZE, &st) != 0)
        return -1;
    /* The line goes at the current end of the file. Earlier lines for the same name stay, so the
       file keeps the sets in order. */
    if (sf_pwrite_all(fd, line, (size_t)n, (uint64_t)st.stx_size) < 0)
        return (int)fail(EIO);
    return 0;
}

static int flash_ioctl(int fd, struct sfile* f, unsigned long request, void* arg) {
    struct sf_geometry* g = &f->g;
    /* Requests that change the device need a descriptor opened for writing and fail with EPERM
       otherwise, as the kernel's MTD driver does. */
    const int writable = f->accmode != O_RDONLY;
    if (g->kind == SF_KIND_NVRAM) {
        if (request == NVRAM_SET)
            return nvram_set(f, fd, arg);
        return (int)fail(ENOTTY);
    }
    if (g->kind == SF_KIND_BLOCK)
        return (int)fail(ENOTTY); /* a disk partition answers no MTD request */
    switch (request) {
        case MEMGETINFO: {
            trace(f, "getinfo %s\n", f->dev);
            struct mtd_info_user* info = arg;
            memset(info, 0, sizeof *info);
            info->type = g->kind == SF_KIND_NAND ? MTD_NANDFLASH : MTD_NORFLASH;
            info->flags = g->kind == SF_KIND_NAND ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
            info->size = g->size;
            info->erasesize = g->erasesize;
            info->writesize = g->writesize;
            info->oobsize = g->oobsize;
            return 0;
        }
        case MEMERASE:
        case MEMERASE64: {
            if (!writable)
                return (int)fail(EPERM);
            uint64_t start, len;
            /* The two requests differ only in the width of their fields, 32 or 64 bits; both are
               widened here and share the rest. */
            if (request == MEMERASE) {
                const struct erase_info_user* e = arg;
                start = e->start;
                len = e->length;
            } else {
                const struct erase_info_user64* e = arg;
                start = e->start;
                len = e->length;
            }
            trace(f, "erase %s 0x%llx 0x%llx\n", f->dev, (unsigned long long)start,
                  (unsigned long long)len);
            /* Comparing len with the space left avoids adding start and len, which could wrap
               around. The first test guarantees that the subtraction does not go below zero. On a
               0x100000-byte device, a start of 0xE0000 leaves 0x20000, so a length of 0x40000 is
               refused. */
            if (start >= g->size || len > g->size - start)
                return (int)fail(EINVAL);
            if (len == 0)
                return 0;
            signal_rule(f, "erase");
            int fault = f->faults ? sf_fault(f->root, f->dev, "erase") : 0;
            if (fault == 1)
                return (int)fail(EIO);
            /* Reports success without erasing anything, so the old contents are still there when
               the caller goes on to program the blocks. */
            if (fault == 2)
                return 0;
            /* As with writes, 5 kills this process before the flash changes and 6 kills the group
               after it has changed. */
            if (fault == 5) {
                syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
                return (int)fail(EIO);
            }
            int r = sf_erase(fd, g, start, len);
            if (fault == 6)
                syscall(SYS_kill, 0, SIGKILL);
            return r < 0 ? (int)fail(-r) : 0;
        }
        case MEMGETBADBLOCK: {
            const int64_t off = *(const int64_t*)arg;
            trace(f, "badblock %s 0x%llx\n", f->dev, (unsigned long long)off);
            /* A device can be set up not to answer this query. nandwrite takes EOPNOTSUPP as a
               sign to stop asking and treats the remaining blocks as good. */
            if (!g->bbquery)
                return (int)fail(EOPNOTSUPP);
            if (off < 0 || (uint64_t)off >= g->size)
                return (int)fail(EINVAL);
            if (g->kind != SF_KIND_NAND)
                return 0;
            /* Any offset inside a block names that block: with 0x20000-byte blocks, 0x60000 and
               0x7F000 both give block 3. */
            return sf_is_bad(g, (uint32_t)((uint64_t)off / g->erasesize));
        }
        case MEMSETBADBLOCK: {
            if (!writable)
                return (int)fail(EPERM);
            const int64_t off = *(const int64_t*)arg;
            if (g->kind != SF_KIND_NAND)
                return (int)fail(EOPNOTSUPP);
            if (off < 0 || (uint64_t)off >= g->size)
                return (int)fail(EINVAL);
            uint32_t block = (uint32_t)((uint64_t)off / g->erasesize);
            /* A block that is already marked is not entered twice. The list is then saved to the
               sidecar, from which other processes pick it up at their next ioctl. */
            if (!sf_is_bad(g, block) && g->nbad < SF_MAX_BAD)
                g->bad[g->nbad++] = block;
            return sf_save(f->path, g) == 0 ? 0 : (int)fail(EIO);
        }
        case MEMLOCK:
        case MEMUNLOCK: {
            if (!writable)
                return (int)fail(EPERM);
            if (g->kind == SF_KIND_NAND)
                return (int)fail(KERNEL_ENOTSUPP);
            const struct erase_info_user* e = arg;
            trace(f, "%s %s 0x%x 0x%x\n", request == MEMLOCK ? "lock" : "unlock", f->dev, e->start,
                  e->length);
            /* The range is only validated here; it does not limit what gets locked. */
            if (e->start >= g->size || e->length > g->size - e->start)
                return (int)fail(EINVAL);
            /* one lock state for the whole device */
            g->locked = request == MEMLOCK;
            return sf_save(f->path, g) == 0 ? 0 : (int)fail(EIO);
        }
        case SF_IOC_PROGRAM_ERASED:
            if (g->kind != SF_KIND_NAND)
                return (int)fail(ENOTTY);
            /* Kept outside the geometry on purpose: ioctl replaces f->g on every call, and a
               setting stored there would be lost at the next request. Zero switches the mode off
               again. On devices other than NAND the request fails, and nandwrite then reads and
               compares the pages itself. */
            f->erasedOnly = *(const int*)arg != 0;
            return 0;
        case MEMISLOCKED:
            if (g->kind == SF_KIND_NAND)
                return (int)fail(KERNEL_ENOTSUPP);
            /* The range in the argument is not looked at, since one state covers the whole device. */
            return g->locked;
        default:
            return (int)fail(ENOTTY);
    }
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    struct sfile* f = lookup(fd);
    if (f == NULL)
        return next_ioctl()(fd, request, arg);
    /* the geometry may have changed in another process (lock, bad blocks) */
    struct sf_geometry fresh;
    /* If the sidecar cannot be read at this moment, the previous geometry stays in use. It is
       loaded into a separate struct so that a failed load cannot leave f->g half filled. */
    if (sf_load(f->path, &fresh) == 0)
        f->g = fresh;
    return flash_ioctl(fd, f, request, arg);
}

/* MTD character devices (major 90), or disk partitions (block, major 8). */
#define AS_DEVICE(st, minor, block)                                              \
    do {                                                                         \
        (st)->st_mode = ((block) ? S_IFBLK : S_IFCHR) | ((st)->st_mode & 07777); \
        (st)->st_rdev = (block) ? makedev(8, (minor)) : makedev(90, (minor)*2);  \
        (st)->st_size = 0;                                                       \
        (st)->st_blocks = 0;                                                     \
        (st)->st_blksize = 4096;                                                 \
    } while (0)

int fstat(int fd, struct stat* st) {
    /* The real call fills in the struct first, and only the fields that betray a regular file are
       then replaced; permissions, owner and times remain those of the backing file. The size
       becomes 0, as for real devices, so callers have to ask MEMGETINFO for it. MTD gives each
       device two minors, so mtd3 appears as 90:6. */
    int r = next_fstat()(fd, st);
    struct sfile* f = lookup(fd);
    if (r == 0 && f != NULL)
        AS_DEVICE(st, f->minor, f->g.kind == SF_KIND_BLOCK);
    return r;
}

int fstat64(int fd, struct stat64* st) {
    int r = next_fstat64()(fd, st);
    struct sfile* f = lookup(fd);
    if (r == 0 && f != NULL)
        AS_DEVICE(st, f->minor, f->g.kind == SF_KIND_BLOCK);
    return r;
}

/* Programs built against older glibc headers do not call fstat or stat directly but these
   versioned entry points, so each needs its own wrapper. */
int __fxstat(int ver, int fd, struct stat* st) {
    int r = next___fxstat()(ver, fd, st);
    struct sfile* f = lookup(fd);
    if (r == 0 && f != NULL)
        AS_DEVICE(st, f->minor, f->g.kind == SF_KIND_BLOCK);
    return r;
}

int __fxstat64(int ver, int fd, struct stat64* st) {
    int r = next___fxstat64()(ver, fd, st);
    struct sfile* f = lookup(fd);
    if (r == 0 && f != NULL)
        AS_DEVICE(st, f->minor, f->g.kind == SF_KIND_BLOCK);
    return r;
}

/* The minor number of a flash path, or -1 for any other path; *block tells
 * a disk partition. */
static int flash_minor(const char* path, int* block) {
    struct sf_geometry g;
    if (!is_flash_path(path, &g))
        return -1;
    *block = g.kind == SF_KIND_BLOCK;
    /* Only the device name is needed here; the root that sf_split also returns is not used. */
    char root[SF_PATH];
    char dev[256];
    sf_split(path, root, sizeof root, dev, sizeof dev);
    return (int)minor_of(dev);
}

/* The trailing underscores keep the macro's variables from clashing with those of the function it
   is used in. One macro serves both struct stat and struct stat64, which a function could not. */
#define PATH_AS_CHARDEV(path, st)            \
    do {                                     \
        int b_ = 0;                          \
        int m_ = flash_minor(path, &b_);     \
        if (m_ >= 0)                         \
            AS_DEVICE(st, (unsigned)m_, b_); \
    } while (0)

int stat(const char* path, struct stat* st) {
    /* The real call decides first: if it fails, its result and errno are returned untouched, even
       for a path that has a sidecar. */
    int r = next_stat()(path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int stat64(const char* path, struct stat64* st) {
    int r = next_stat64()(path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int lstat(const char* path, struct stat* st) {
    int r = next_lstat()(path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int lstat64(const char* path, struct stat64* st) {
    int r = next_lstat64()(path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

/* An empty path with AT_EMPTY_PATH means the descriptor itself, so the tracking table answers. A
   path that is absolute or relative to the working directory is checked for a sidecar. A path
   relative to a real directory descriptor is reported as an ordinary file, matching openat. */
#define AT_STAT(dirfd, path, st, flags, r)                                 \
    do {                                                                   \
        if ((r) == 0) {                                                    \
            if (((flags)&AT_EMPTY_PATH) && (path)[0] == '\0') {            \
                struct sfile* f_ = lookup(dirfd);                          \
                if (f_ != NULL)                                            \
                    AS_DEVICE(st, f_->minor, f_->g.kind == SF_KIND_BLOCK); \
            } else if ((path)[0] == '/' || (dirfd) == AT_FDCWD) {          \
                PATH_AS_CHARDEV(path, st);                                 \
            }                                                              \
        }                                                                  \
    } while (0)

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    int r = next_fstatat()(dirfd, path, st, flags);
    AT_STAT(dirfd, path, st, flags, r);
    return r;
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    int r = next_fstatat64()(dirfd, path, st, flags);
    AT_STAT(dirfd, path, st, flags, r);
    return r;
}

int __xstat(int ver, const char* path, struct stat* st) {
    int r = next___xstat()(ver, path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int __xstat64(int ver, const char* path, struct stat64* st) {
    int r = next___xstat64()(ver, path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int __lxstat(int ver, const char* path, struct stat* st) {
    int r = next___lxstat()(ver, path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

int __lxstat64(int ver, const char* path, struct stat64* st) {
    int r = next___lxstat64()(ver, path, st);
    if (r == 0)
        PATH_AS_CHARDEV(path, st);
    return r;
}

static void copy_tracking(int from, int to) {
    struct sfile* f = lookup(from);
    if (f != NULL && to >= 0 && to < MAX_FDS) {
        attach(to, f);
    } else {
        /* If the source is an ordinary file, dup2 may just have replaced a tracked descriptor. The
           old entry has to go, or reads on the new file would still be treated as flash. */
        detach(to);
    }
}

int dup(int fd) {
    int r = next_dup()(fd);
    if (r >= 0)
        copy_tracking(fd, r);
    return r;
}

int dup2(int fd, int to) {
    int r = next_dup2()(fd, to);
    /* dup2 onto the same number changes nothing, so tracking stays as it is. dup3 fails in that
       case and needs no such test. */
    if (r >= 0 && fd != to)
        copy_tracking(fd, r);
    return r;
}

int dup3(int fd, int to, int flags) {
    int r = next_dup3()(fd, to, flags);
    if (r >= 0)
        copy_tracking(fd, r);
    return r;
}

/* Copies that bypass read and write would move the stored (inverted) image;
 * refusing them makes tools like cp fall back to reading and writing. */
typedef ssize_t (*cfr_fn)(int, off64_t*, int, off64_t*, size_t, unsigned);
typedef ssize_t (*sendfile_fn)(int, int, off_t*, size_t);
typedef ssize_t (*sendfile64_fn)(int, int, off64_t*, size_t);
NEXT(copy_file_range, cfr_fn)
NEXT(sendfile, sendfile_fn)
NEXT(sendfile64, sendfile64_fn)

ssize_t copy_file_range(int in, off64_t* inOff, int out, off64_t* outOff, size_t n,
                        unsigned flags) {
    /* One simulated end is enough to refuse the copy, whether it is the source or the target. */
    if (lookup(in) != NULL || lookup(out) != NULL)
        return fail(EINVAL);
    return next_copy_file_range()(in, inOff, out, outOff, n, flags);
}

ssize_t sendfile(int out, int in, off_t* off, size_t n) {
    if (lookup(in) != NULL || lookup(out) != NULL)
        return fail(EINVAL);
    return next_sendfile()(out, in, off, n);
}

ssize_t sendfile64(int out, int in, off64_t* off, size_t n) {
    if (lookup(in) != NULL || lookup(out) != NULL)
        return fail(EINVAL);
    return next_sendfile64()(out, in, off, n);
}

/* Every signal a recorder process sends is journaled as
 * "PROGRAM\tkill\tPID\tSIGNAL" (PROGRAM its recorder path), so tests see
 * whom a run signals, the host's init above all. */
typedef int (*kill_fn)(pid_t, int);
NEXT(kill, kill_fn)

int kill(pid_t pid, int sig) {
    /* The variable marks a recorder process; without it the call goes straight through. The record
       is written before the signal is sent, because a signal to the own process or group may end
       it here. Calls that then fail, and probes with signal 0, are therefore journaled as well. */
    const char* env = getenv("UPDATE_DEVICE_ROOT");
    if (env != NULL && env[0] != '\0') {
        int saved = errno;
        char root[SF_PATH];
        char program[SF_PATH];
        standin_whoami("", root, sizeof root, program, sizeof program);
        char p[32];
        char s[16];
        snprintf(p, sizeof p, "%d", (int)pid);
        snprintf(s, sizeof s, "%d", sig);
        const char* args[] = {"kill", p, s};
        standin_journal(root, program, 3, args);
        errno = saved;
    }
    return next_kill()(pid, sig);
}

/* With ROOT/var/sim/sleeps present, every nanosleep of a recorder process
 * appends "PROGRAM\tnanosleep\tS.NNNNNNNNN\tTHREAD" to the journal: the
 * program's recorder path, the requested time and "main" for the process's
 * main thread, "thread" for any other. Tests count pauses this way instead
 * of timing them. */
typedef int (*nanosleep_fn)(const struct timespec*, struct timespec*);
NEXT(nanosleep, nanosleep_fn)

static void journal_sleep(const struct timespec* req) {
    const char* env = getenv("UPDATE_DEVICE_ROOT");
    if (env == NULL || env[0] == '\0' || req == NULL)
        return;
    int saved = errno;
    char flag[SF_PATH];
    snprintf(flag, sizeof flag, "%s/var/sim/sleeps", env);
    /* Checked on every call, so creating or removing the file takes effect at once, unlike the
       faults and trace files. */
    if (syscall(SYS_faccessat, AT_FDCWD, flag, F_OK) == 0) {
        char root[SF_PATH];
        char program[SF_PATH];
        standin_whoami("", root, sizeof root, program, sizeof program);
        /* Both threads of the updater sleep: one line, one locked write. */
        char line[SF_PATH + 96];
        /* A request for one and a half seconds on the main thread gives "1.500000000" and "main".
           In the main thread the thread id equals the process id, which is how the two cases are
           told apart. */
        int n = snprintf(line, sizeof line, "%s\tnanosleep\t%lld.%09ld\t%s\n", program,
                         (long long)req->tv_sec, req->tv_nsec,
                         syscall(SYS_gettid) == getpid() ? "main" : "thread");
        char journal[SF_PATH];
        snprintf(journal, sizeof journal, "%s/var/log/devsim.journal", root);
        int fd = sf_open(journal, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
        if (fd >= 0 && n > 0 && (size_t)n < sizeof line) {
            /* The lock keeps this line whole among other writers that take the same lock. Without
               O_CREAT above, a journal that does not exist is not made. */
            syscall(SYS_flock, fd, LOCK_EX);
            syscall(SYS_write, fd, line, (size_t)n);
            syscall(SYS_flock, fd, LOCK_UN);
        }
        if (fd >= 0)
            sf_close(fd);
    }
    errno = saved;
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    /* Journaled before sleeping, with the time asked for. A caller that is interrupted and sleeps
       again for the remainder leaves a second line. */
    journal_sleep(req);
    return next_nanosleep()(req, rem);
}

/* The recorder's process registry (standin.h): this process's entry when
 * its program starts and each fork's in the child. The path is made once,
 * at the start, so that the fork handler makes system calls only. */
static char g_proc_dir[SF_PATH];

static void register_process(void) {
    /* An empty path means that the registry is off. */
    if (g_proc_dir[0] == '\0')
        return;
    int saved = errno;
    char path[SF_PATH + 24];
    /* The raw call returns the number of the process that is running, so in a fork's child this is
       the child's own entry. The entry is an empty file named after it, such as "1234". */
    snprintf(path, sizeof path, "%s/%d", g_proc_dir, (int)syscall(SYS_getpid));
    int fd = sf_open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    /* The directory is made only when the first attempt shows that it is missing, one level deep,
       so its parent has to exist. */
    if (fd < 0 && errno == ENOENT && syscall(SYS_mkdirat, AT_FDCWD, g_proc_dir, 0755) == 0)
        fd = sf_open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        sf_close(fd);
    errno = saved;
}

/* Runs when the library is loaded, before the program's main. A program started by exec loads the
   library anew and registers again under the same number. */
__attribute__((constructor)) static void start_registry(void) {
    const char* env = getenv("UPDATE_DEVICE_ROOT");
    if (env == NULL || env[0] == '\0')
        return;
    int n = snprintf(g_proc_dir, sizeof g_proc_dir, "%s/" SF_PROCS_DIR, env);
    /* A path that was cut off would name some other directory, so it is cleared, which also turns
       the registration off. */
    if (n < 0 || (size_t)n >= sizeof g_proc_dir) {
        g_proc_dir[0] = '\0';
        return;
    }
    register_process();
    /* The third argument is the handler that runs in the child after fork. */
    pthread_atfork(NULL, NULL, register_process);
}
