/* Simulated flash: the geometry of one simulated MTD partition and the
 * operations with flash semantics on its backing file.
 *
 * A partition DIR/dev/NAME is a backing file holding the flash contents
 * inverted (a hole, or zero, is an erased 0xFF byte, so a sparse file is an
 * erased chip and an erase punches a hole) plus a text sidecar
 * DIR/dev/.NAME.simflash with one "key value" per line:
 *
 *   kind nand|nor|nvram|block
 *   size BYTES          erasesize BYTES     writesize BYTES    oobsize BYTES
 *   bad B1,B2,...       (bad erase blocks, by block number)
 *   locked 0|1          (NOR: erases and writes fail with EROFS while locked)
 *   bbquery 0|1         (0: MEMGETBADBLOCK fails with EOPNOTSUPP)
 *   window CHIP OFFSET  (a partition of the whole-chip device CHIP, a path
 *                        relative to the sidecar's directory or absolute:
 *                        its bytes are CHIP's from OFFSET on, and the kind,
 *                        sizes, lock state and bad blocks are CHIP's)
 *
 * A window of kind block is a disk partition over the chip's bytes: plain
 * reads and writes (a write replaces the bytes), no erase, and no MTD
 * request (each fails with ENOTTY); it is never locked and has no bad blocks.
 *
 * Every operation here uses raw system calls, so it is safe inside the
 * preloaded library and never re-enters it. */
#ifndef SIMFLASH_GEOMETRY_H
#define SIMFLASH_GEOMETRY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#define SF_KIND_NAND 1
#define SF_KIND_NOR 2
#define SF_KIND_NVRAM 3
#define SF_KIND_BLOCK 4
#define SF_MAX_BAD 64
#define SF_PATH 4096

struct sf_geometry {
    int kind;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    int locked;
    int bbquery;
    uint32_t nbad;
    uint32_t bad[SF_MAX_BAD];
    uint64_t base;      /* window: offset in the chip */
    char chip[SF_PATH]; /* window: the chip's backing path, else "" */
};

/* Sidecar path of a backing path; 0, or -1 when it does not fit. */
int sf_sidecar_path(const char* path, char* out, size_t size);
/* 0 when path has a sidecar that parses, filling g; -1 otherwise. */
int sf_load(const char* path, struct sf_geometry* g);
/* Stores a changed lock state or bad-block list (a window's in its chip). */
int sf_save(const char* path, const struct sf_geometry* g);
/* Writes the sidecar exactly as g says (g->chip set: a window). */
int sf_write_sidecar(const char* path, const struct sf_geometry* g);
/* The file that holds the bytes: the chip's for a window, else path. */
const char* sf_backing(const char* path, const struct sf_geometry* g);
int sf_is_bad(const struct sf_geometry* g, uint32_t block);

/* The recorder root and the recorder path of a backing path: for
 * /x/y/dev/mtd5 the root is /x/y and the device /dev/mtd5. */
void sf_split(const char* path, char* root, size_t rootSize, char* dev, size_t devSize);

/* Flash semantics on the backing descriptor fd. Each returns 0 or -errno
 * (reads and writes: the byte count or -errno). */
ssize_t sf_read(int fd, const struct sf_geometry* g, void* buf, size_t n, uint64_t off);
/* Programs bytes: each stored bit can only go from 1 to 0. NAND: whole,
 * aligned pages only. */
ssize_t sf_write(int fd, const struct sf_geometry* g, const void* buf, size_t n, uint64_t off);
/* NAND only: programs whole aligned pages like sf_write as long as they are
 * erased (every byte still reads 0xFF), in order, and stops at the
 * first page that is not. Returns the bytes of the pages written before that
 * page, or -EBADMSG when it is the first one. With root set, the flips of
 * ROOT/var/sim/faults for dev count in that check as they do in a read. */
ssize_t sf_write_erased(int fd, const struct sf_geometry* g, const void* buf, size_t n,
                        uint64_t off, const char* root, const char* dev);
/* Erases whole aligned blocks; a bad NAND block fails with EIO. */
int sf_erase(int fd, const struct sf_geometry* g, uint64_t start, uint64_t len);

/* A request of the simulated MTD device only (a real one answers ENOTTY):
 * with *(int*)arg non-zero, the descriptor's writes (and those of its dup
 * copies) program erased pages only, as sf_write_erased, and each such write
 * counts as a read of the pages it checks for the read faults below; 0
 * turns it off. NAND only (else ENOTTY). */
#define SF_IOC_PROGRAM_ERASED _IOW('S', 0x45, int)

/* Buffers that move flash contents through the kernel: page-aligned, as
 * copies into or out of less aligned memory are much slower on some hosts. */
#define SF_BUF_ALIGN 4096
#define SF_CHUNK 65536

/* Fault injection, DIR/var/sim/faults, one rule per line:
 *   erase DEV N       the Nth erase of DEV from now fails with EIO
 *   erase-noop DEV N  the Nth erase of DEV reports success and erases nothing
 *   write DEV N       the Nth write of DEV fails with EIO
 *   write-short DEV N the Nth write of DEV programs only the first half of
 *                     its bytes (whole write units) and returns that count
 *   write-kill DEV N  the Nth write of DEV kills the writing process's whole
 *                     process group with SIGKILL before anything is written
 *                     (a power cut in the middle of a write)
 *   erase-die DEV N   the Nth erase of DEV kills the erasing process alone
 *   write-die DEV N   (SIGKILL, before anything is done): a tool killed
 *   cut DEV N         the Nth erase or write of DEV is carried out, then the
 *                     process group is killed with SIGKILL (a power cut
 *                     right after that operation)
 *   read DEV N        the Nth read of DEV fails with EIO (a write in the
 *                     program-erased-only mode reads its pages first: it
 *                     counts as a read, then as a write)
 *   flip DEV OFFSET   every read of the byte at OFFSET returns it with its
 *                     lowest bit flipped
 * DEV "*" stands for every device (a counted rule then counts the
 * operations of all of them together).
 * Counted rules are used up when they fire; a count of "*" fires on every
 * such operation and is never used up. The faults file and the trace
 * below take effect for devices opened after they were created. A file
 * DIR/var/sim/flash.trace,
 * when present, receives one line per operation on simulated flash
 * ("getinfo DEV", "erase DEV START LEN", "badblock DEV OFF", "read DEV OFF N",
 * "write DEV OFF N", "lock|unlock DEV START LEN"; numbers in hexadecimal). sf_fault returns the
 * rule that fires for this operation ("erase": 1 fail, 2 noop; "write": 1 fail, 3 short, 4 kill;
 * both: 5 die, 6 cut; "read": 1 fail) or 0. */
int sf_fault(const char* root, const char* dev, const char* op);
/* A rule "signal OP DEV N SIG WHO" of the faults file (OP erase or write):
 * just before the Nth such operation of DEV, the operating process sends
 * signal number SIG to WHO: "group" (its process group, itself included),
 * "parent" or "grandparent" (the process that started the one that
 * started it), then goes on with the operation unless the signal ended it.
 * Returns 1 with *sig and *who (0 group, 1 parent, 2 grandparent) when the
 * rule fires for this operation (it is then used up), else 0. */
int sf_signal(const char* root, const char* dev, const char* op, int* sig, int* who);
void sf_apply_flips(const char* root, const char* dev, void* buf, size_t n, uint64_t off);

/* Raw-syscall file helpers. */
int sf_open(const char* path, int flags, int mode);
int sf_close(int fd);
ssize_t sf_pread_all(int fd, void* buf, size_t n, uint64_t off);
ssize_t sf_pwrite_all(int fd, const void* buf, size_t n, uint64_t off);

#endif
