/*
 * Keeps simulated flash partitions in ordinary files that hold the contents inverted, so that
 * erased flash is zeros or a hole. A caller loads the geometry from the text sidecar with sf_load,
 * opens the file sf_backing names, and passes both to sf_read, sf_write and sf_erase, which add
 * the window's base to offsets relative to the device. sf_fault and sf_signal count down rules in
 * a shared faults file under a lock and only report what fires; the flash operations here do not
 * consult them, so acting on a rule is the caller's part.
 */
#define _GNU_SOURCE
#include "geometry.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

/* A 64-bit file offset as system call arguments. 64-bit targets pass it in
 * one register; 32-bit ones in two (low word first on little-endian), and
 * ARM EABI puts such a pair in an even-numbered register pair, so pread64
 * and pwrite64 take a padding word before it there (fallocate's offsets
 * fall on even pairs by themselves). */
#if UINTPTR_MAX > 0xffffffffu
#define SF_OFF_ARG(o) (long)(o)
#define SF_PAD_ARG
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
/* For example offset 0x100000200 becomes the two arguments 0x200 and 0x1. */
#define SF_OFF_ARG(o) (long)(uint32_t)(o), (long)(uint32_t)((uint64_t)(o) >> 32)
#if defined(__arm__)
/* With fd, buffer and length in r0 to r2, the padding takes r3 and the offset pair starts at r4. */
#define SF_PAD_ARG 0L,
#else
#define SF_PAD_ARG
#endif
#else
#error "simulated flash: 64-bit offsets of this 32-bit target are not known"
#endif

/* Returns the descriptor, or -1 with errno set; an open interrupted by a signal is tried again. */
int sf_open(const char* path, int flags, int mode) {
    long r;
    do {
        r = syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    } while (r < 0 && errno == EINTR);
    return (int)r;
}

/* Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
   one that another thread has just opened. */
int sf_close(int fd) {
    return (int)syscall(SYS_close, fd);
}

/* Returns n or -errno, never a short count: what lies past the end of the file is filled with
   zeros. A caller therefore cannot tell from the result where the file ended. */
ssize_t sf_pread_all(int fd, void* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        long r = syscall(SYS_pread64, fd, (char*)buf + done, n - done,
                         SF_PAD_ARG SF_OFF_ARG(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        if (r == 0) {
            /* past the end of a short backing file: erased */
            memset((char*)buf + done, 0, n - done);
            break;
        }
        done += (size_t)r;
    }
    return (ssize_t)n;
}

/* Goes on after a partial write until all n bytes are out. On -errno, an earlier part may already
   be in the file. */
ssize_t sf_pwrite_all(int fd, const void* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        long r = syscall(SYS_pwrite64, fd, (const char*)buf + done, n - done,
                         SF_PAD_ARG SF_OFF_ARG(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        done += (size_t)r;
    }
    return (ssize_t)n;
}

/* Reads at most size - 1 bytes and terminates them; a longer file is cut there. Only a failed open
   gives -1, while a read error ends the text at what was read so far. */
static ssize_t read_small(const char* path, char* buf, size_t size) {
    int fd = sf_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got + 1 < size) {
        long r = syscall(SYS_read, fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    buf[got] = '\0';
    sf_close(fd);
    return (ssize_t)got;
}

/* "/x/dev/mtd5" gives "/x/dev/.mtd5.simflash", and a bare "mtd5" gives ".mtd5.simflash". */
int sf_sidecar_path(const char* path, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    int n;
    if (slash == NULL) {
        n = snprintf(out, size, ".%s.simflash", path);
    } else {
        n = snprintf(out, size, "%.*s/.%s.simflash", (int)(slash - path), path, slash + 1);
    }
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* Parses the sidecar of path alone, without following a window to its chip; sf_load does that and
   checks the values. Unknown keys are skipped, and of a repeated single-valued key the last line
   counts. */
static int load_own(const char* path, struct sf_geometry* g) {
    char side[SF_PATH];
    char text[2048];
    if (sf_sidecar_path(path, side, sizeof side) != 0)
        return -1;
    if (read_small(side, text, sizeof text) < 0)
        return -1;
    memset(g, 0, sizeof *g);
    /* A sidecar without a bbquery line allows the bad-block query; the other fields start at zero. */
    g->bbquery = 1;
    char* save = NULL;
    for (char* line = strtok_r(text, "\n", &save); line != NULL;
         line = strtok_r(NULL, "\n", &save)) {
        char key[32];
        char value[1024];
        if (sscanf(line, "%31s %1023s", key, value) != 2)
            continue;
        /* Base 0 takes decimal as well as 0x numbers. For keys whose value is a word or a list, v
           is not used. */
        unsigned long v = strtoul(value, NULL, 0);
        if (strcmp(key, "window") == 0) {
            char chip[1024];
            unsigned long long base = 0;
            /* The line is scanned again because the offset is a third word, in decimal. A window
               line without it fails the whole load. */
            if (sscanf(line, "%*s %1023s %llu", chip, &base) != 2)
                return -1;
            /* A relative chip name belongs to the directory of path: "mtd0" in the sidecar of
               "/x/dev/mtd5" becomes "/x/dev/mtd0". */
            const char* slash = strrchr(path, '/');
            if (chip[0] == '/' || slash == NULL) {
                snprintf(g->chip, sizeof g->chip, "%s", chip);
            } else {
                snprintf(g->chip, sizeof g->chip, "%.*s/%s", (int)(slash - path), path, chip);
            }
            g->base = base;
        } else if (strcmp(key, "kind") == 0) {
            /* An unknown word gives 0, which sf_load refuses unless the chip of a window supplies
               the kind. */
            g->kind = strcmp(value, "nand") == 0    ? SF_KIND_NAND
                      : strcmp(value, "nor") == 0   ? SF_KIND_NOR
                      : strcmp(value, "nvram") == 0 ? SF_KIND_NVRAM
                      : strcmp(value, "block") == 0 ? SF_KIND_BLOCK
                                                    : 0;
        } else if (strcmp(key, "size") == 0) {
            g->size = (uint32_t)v;
        } else if (strcmp(key, "erasesize") == 0) {
            g->erasesize = (uint32_t)v;
        } else if (strcmp(key, "writesize") == 0) {
            g->writesize = (uint32_t)v;
        } else if (strcmp(key, "oobsize") == 0) {
            g->oobsize = (uint32_t)v;
        } else if (strcmp(key, "locked") == 0) {
            g->locked = v != 0;
        } else if (strcmp(key, "bbquery") == 0) {
            g->bbquery = v != 0;
        } else if (strcmp(key, "bad") == 0) {
            char* s2 = NULL;
            /* The list needs its own save pointer, as the outer strtok_r is still walking the
               lines. Entries beyond SF_MAX_BAD are dropped. */
            for (char* b = strtok_r(value, ",", &s2); b != NULL && g->nbad < SF_MAX_BAD;
                 b = strtok_r(NULL, ",", &s2)) {
                g->bad[g->nbad++] = (uint32_t)strtoul(b, NULL, 0);
            }
        }
    }
    return 0;
}

/* For a window, only the size, the base and the choice of kind block come from its own sidecar;
   the rest is taken from the chip. */
int sf_load(const char* path, struct sf_geometry* g) {
    if (load_own(path, g) != 0)
        return -1;
    if (g->chip[0] != '\0') {
        struct sf_geometry chip;
        /* The chip must be a whole device itself: a window of a window is refused, so one step
           always reaches the bytes. */
        if (load_own(g->chip, &chip) != 0 || chip.chip[0] != '\0')
            return -1;
        /* A window has to start on an erase block of the chip and end within it; otherwise its
           block numbers could not be converted by adding a whole number of blocks. */
        if (chip.erasesize == 0 || g->base % chip.erasesize != 0 || g->base + g->size > chip.size) {
            return -1;
        }
        const int block = g->kind == SF_KIND_BLOCK;
        g->kind = block ? SF_KIND_BLOCK : chip.kind;
        g->erasesize = chip.erasesize;
        g->writesize = chip.writesize;
        g->oobsize = chip.oobsize;
        g->locked = chip.locked;
        g->bbquery = chip.bbquery;
        g->nbad = 0;
        const uint64_t first = g->base / chip.erasesize;
        const uint64_t blocks = g->size / chip.erasesize;
        for (uint32_t i = 0; i < chip.nbad; ++i) {
            /* The chip's numbers become the window's. With 0x20000-byte blocks, base 0x40000 and
               size 0x80000, the window covers chip blocks 2 to 5: bad block 3 is stored as 1, and
               bad block 7 is left out. */
            if (chip.bad[i] >= first && chip.bad[i] < first + blocks) {
                g->bad[g->nbad++] = (uint32_t)(chip.bad[i] - first);
            }
        }
        /* Must come after the chip's values were copied, since it replaces some of them: a disk
           partition takes writes of any length and knows neither lock nor bad blocks. */
        if (block) {
            g->writesize = 1;
            g->locked = 0;
            g->nbad = 0;
        }
    }
    if (g->kind == 0)
        return -1;
    /* These sizes serve as divisors in program and sf_erase, so zero is refused here. NVRAM may
       leave them out. */
    if (g->kind != SF_KIND_NVRAM && (g->erasesize == 0 || g->writesize == 0))
        return -1;
    return 0;
}

/* The result points into g or is path itself, so it lives only as long as they do. */
const char* sf_backing(const char* path, const struct sf_geometry* g) {
    return g->chip[0] != '\0' ? g->chip : path;
}

/* For a window, the chip's sidecar is read afresh and only the lock state and bad blocks are
   merged in, so locking one window locks the whole chip. Bad blocks are added, never removed. */
int sf_save(const char* path, const struct sf_geometry* g) {
    if (g->chip[0] == '\0')
        return sf_write_sidecar(path, g);
    struct sf_geometry chip;
    if (load_own(g->chip, &chip) != 0)
        return -1;
    chip.locked = g->locked;
    const uint32_t first = (uint32_t)(g->base / chip.erasesize);
    for (uint32_t i = 0; i < g->nbad; ++i) {
        /* The reverse of the conversion in sf_load: window block 1 of a window that starts at chip
           block 2 is chip block 3. */
        uint32_t b = g->bad[i] + first;
        if (!sf_is_bad(&chip, b) && chip.nbad < SF_MAX_BAD)
            chip.bad[chip.nbad++] = b;
    }
    return sf_write_sidecar(g->chip, &chip);
}

/* Writes a new file beside the sidecar and renames it into place, so a reader finds either the old
   text or the new one, never half of it. Returns 0 or -1. */
int sf_write_sidecar(const char* path, const struct sf_geometry* g) {
    char side[SF_PATH];
    /* Room for the longest text: 64 bad blocks of up to 11 characters each make 704 bytes, and the
       chip path has SF_PATH of its own. The running length n relies on nothing being cut, so a
       larger SF_MAX_BAD may need more room here. */
    char text[2048 + SF_PATH];
    char tmp[SF_PATH + 8];
    if (sf_sidecar_path(path, side, sizeof side) != 0)
        return -1;
    /* Indexed by the SF_KIND_ numbers, so the order must follow them, and the words must be those
       load_own compares. */
    static const char* kinds[] = {"", "nand", "nor", "nvram", "block"};
    int n = snprintf(text, sizeof text,
                     "kind %s\nsize %u\nerasesize %u\nwritesize %u\noobsize %u\nlocked %d\n"
                     "bbquery %d\n",
                     kinds[g->kind], g->size, g->erasesize, g->writesize, g->oobsize, g->locked,
                     g->bbquery);
    /* An empty list writes no line at all; load_own then leaves nbad at 0. */
    if (g->nbad > 0) {
        n += snprintf(text + n, sizeof text - (size_t)n, "bad ");
        for (uint32_t i = 0; i < g->nbad; ++i) {
            n += snprintf(text + n, sizeof text - (size_t)n, "%s%u", i ? "," : "", g->bad[i]);
        }
        n += snprintf(text + n, sizeof text - (size_t)n, "\n");
    }
    if (g->chip[0] != '\0') {
        n += snprintf(text + n, sizeof text - (size_t)n, "window %s %llu\n", g->chip,
                      (unsigned long long)g->base);
    }
    snprintf(tmp, sizeof tmp, "%s.new", side);
    int fd = sf_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t w = sf_pwrite_all(fd, text, (size_t)n, 0);
    sf_close(fd);
    /* A failed write returns before the rename, which leaves the old sidecar in force. */
    if (w != n)
        return -1;
    return (int)syscall(SYS_renameat, AT_FDCWD, tmp, AT_FDCWD, side);
}

int sf_is_bad(const struct sf_geometry* g, uint32_t block) {
    for (uint32_t i = 0; i < g->nbad; ++i) {
        if (g->bad[i] == block)
            return 1;
    }
    return 0;
}

/* Cuts at the last "/dev/", because the root may contain one too. The search resumes one character
   on, so overlapping matches count: "/dev/dev/mtd5" gives root "/dev" and device "/dev/mtd5".
   Without a match the root is empty and the device is the whole path. */
void sf_split(const char* path, char* root, size_t rootSize, char* dev, size_t devSize) {
    const char* p = NULL;
    for (const char* s = strstr(path, "/dev/"); s != NULL; s = strstr(s + 1, "/dev/"))
        p = s;
    if (p == NULL) {
        snprintf(root, rootSize, "%s", "");
        snprintf(dev, devSize, "%s", path);
        return;
    }
    snprintf(root, rootSize, "%.*s", (int)(p - path), path);
    snprintf(dev, devSize, "%s", p);
}

/* dst = ~src, eight bytes at a time */
static void invert_copy(unsigned char* dst, const unsigned char* src, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        /* memcpy reads the word from any address; the caller's buffer need not be aligned. */
        memcpy(&w, src + i, 8);
        w = ~w;
        memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i)
        dst[i] = (unsigned char)~src[i];
}

/* stored |= ~data, eight bytes at a time */
static void program_bits(unsigned char* stored, const unsigned char* data, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t s, d;
        memcpy(&s, stored + i, 8);
        memcpy(&d, data + i, 8);
        /* Contents 0xF0 are stored as 0x0F. Programming 0x3C ors in 0xC3 and stores 0xCF, which
           reads back as 0x30, that is 0xF0 & 0x3C. */
        s |= ~d;
        memcpy(stored + i, &s, 8);
    }
    for (; i < n; ++i)
        stored[i] |= (unsigned char)~data[i];
}

/* The number of leading pages of stored (n bytes, whole pages) that are
 * erased: all zero in the stored image. */
static size_t erased_pages(const unsigned char* stored, size_t n, size_t page) {
    size_t pages = 0;
    for (const unsigned char* p = stored; p < stored + n; p += page, ++pages) {
        /* A first byte of zero, and each byte equal to the one after it, means the whole page is
           zero. memcmp may compare overlapping ranges, so no page of zeros is needed. */
        if (p[0] != 0 || memcmp(p, p + 1, page - 1) != 0)
            break;
    }
    return pages;
}

/* Whether [off, off + n) of the backing file is a hole (erased): then its
 * stored image is all zero without reading it, which saves the kernel from
 * filling page-cache pages with zeros only to copy them out. 0 when unknown. */
static int is_hole(int fd, uint64_t off, size_t n) {
#if UINTPTR_MAX > 0xffffffffu
    /* the descriptor's offset is put back: it may be shared */
    const long cur = syscall(SYS_lseek, fd, 0L, SEEK_CUR);
    if (cur < 0)
        return 0;
    long r = syscall(SYS_lseek, fd, (long)off, SEEK_DATA);
    /* SEEK_DATA finds the next data at or after off. For off 0x20000 and n 0x10000, data first at
       0x30000 means a hole, data at 0x2F000 does not. errno has to be looked at before the next
       lseek can change it. */
    const int hole = r < 0 ? errno == ENXIO /* no data from off to the end */
                           : (uint64_t)r >= off + n;
    syscall(SYS_lseek, fd, cur, SEEK_SET);
    return hole;
#else
    (void)fd;
    (void)off;
    (void)n;
    /* Here the bytes are simply read, with the same result. */
    return 0;
#endif
}

/* The stored image of [off, off + n), a hole read as zeros. */
static ssize_t read_stored(int fd, unsigned char* stored, size_t n, uint64_t off) {
    if (is_hole(fd, off, n)) {
        memset(stored, 0, n);
        return (ssize_t)n;
    }
    return sf_pread_all(fd, stored, n, off);
}

/* Reads across the end are shortened, and one at or past it returns 0, like the end of a file.
   Flips are not applied here; sf_apply_flips does that on the finished buffer. */
ssize_t sf_read(int fd, const struct sf_geometry* g, void* buf, size_t n, uint64_t off) {
    /* Has to come first: it keeps g->size - off below from wrapping around. */
    if (off >= g->size)
        return 0;
    if (n > g->size - off)
        n = (size_t)(g->size - off);
    /* Through an aligned buffer whatever the caller's alignment, inverted on
     * the way out (a pass the contents need anyway). */
    _Alignas(SF_BUF_ALIGN) unsigned char stored[SF_CHUNK];
    unsigned char* out = buf;
    for (size_t done = 0; done < n;) {
        /* 150000 bytes go in pieces of 65536, 65536 and 18928. */
        size_t k = n - done < sizeof stored ? n - done : sizeof stored;
        ssize_t r = read_stored(fd, stored, k, g->base + off + done);
        if (r < 0)
            return r;
        invert_copy(out + done, stored, k);
        done += k;
    }
    return (ssize_t)n;
}

/* sf_write, and with erasedOnly set sf_write_erased. */
static ssize_t program(int fd, const struct sf_geometry* g, const void* buf, size_t n, uint64_t off,
                       int erasedOnly, const char* root, const char* dev) {
    /* Unlike a read, a write at the end is an error. One that only crosses the end is shortened,
       and the page check below sees the shortened length. */
    if (off >= g->size)
        return -ENOSPC;
    if (n > g->size - off)
        n = (size_t)(g->size - off);
    /* Comes before the lock check, so an empty write succeeds on a locked device too. */
    if (n == 0)
        return 0;
    /* With 2048-byte pages, 2048 bytes at 4096 pass, while 1000 bytes there fail. The other kinds
       accept any offset and length. */
    if (g->kind == SF_KIND_NAND && (off % g->writesize != 0 || n % g->writesize != 0)) {
        return -EINVAL;
    }
    if (erasedOnly && (g->kind != SF_KIND_NAND || g->writesize > SF_CHUNK))
        return -EINVAL;
    if (g->locked)
        return -EROFS;
    _Alignas(SF_BUF_ALIGN) unsigned char stored[SF_CHUNK];
    const unsigned char* data = buf;
    if (g->kind == SF_KIND_BLOCK) {
        /* a disk: the bytes are replaced */
        size_t done = 0;
        while (done < n) {
            size_t k = n - done < sizeof stored ? n - done : sizeof stored;
            /* The old bytes need not be read, as nothing of them stays. */
            invert_copy(stored, data + done, k);
            ssize_t r = sf_pwrite_all(fd, stored, k, g->base + off + done);
            if (r < 0)
                return r;
            done += k;
        }
        return (ssize_t)n;
    }
    /* NAND chunks hold whole pages */
    const size_t chunk =
        g->kind == SF_KIND_NAND ? sizeof stored / g->writesize * g->writesize : sizeof stored;
    size_t done = 0;
    while (done < n) {
        size_t k = n - done < chunk ? n - done : chunk;
        /* Bits that are already programmed must survive, so the stored bytes are read, combined
           and written back. */
        ssize_t r = read_stored(fd, stored, k, g->base + off + done);
        if (r < 0)
            return r;
        size_t take = k;
        if (erasedOnly) {
            /* The check sees the flipped bits a read would. A page with one
             * is not erased and is not written, so no flip reaches the
             * flash. */
            if (root != NULL)
                sf_apply_flips(root, dev, stored, k, off + done);
            /* A flip acts the same on the inverted image, so an erased byte with one becomes 0x01
               and ends the run. Three erased 2048-byte pages before it give a take of 6144. */
            take = erased_pages(stored, k, g->writesize) * g->writesize;
        }
        /* stored is the inverse: programming clears bits of the contents,
         * so it can only set bits of the stored image */
        program_bits(stored, data + done, take);
        if (take > 0) {
            r = sf_pwrite_all(fd, stored, take, g->base + off + done);
            if (r < 0)
                return r;
        }
        done += take;
        /* Only the erased-only mode gets here, since take equals k otherwise. If the first 65536
           bytes went out and four 2048-byte pages of the next chunk were erased, the result is
           73728. */
        if (take < k)
            return done > 0 ? (ssize_t)done : -EBADMSG;
    }
    return (ssize_t)n;
}

ssize_t sf_write(int fd, const struct sf_geometry* g, const void* buf, size_t n, uint64_t off) {
    return program(fd, g, buf, n, off, 0, NULL, NULL);
}

ssize_t sf_write_erased(int fd, const struct sf_geometry* g, const void* buf, size_t n,
                        uint64_t off, const char* root, const char* dev) {
    return program(fd, g, buf, n, off, 1, root, dev);
}

/* Works block by block and stops at the first failure; the blocks before it stay erased. A length
   of 0 does nothing and returns 0. */
int sf_erase(int fd, const struct sf_geometry* g, uint64_t start, uint64_t len) {
    /* Compared by subtraction, as start + len could wrap around. */
    if (start >= g->size || len > g->size - start)
        return -EINVAL;
    if (start % g->erasesize != 0 || len % g->erasesize != 0)
        return -EINVAL;
    if (g->locked)
        return -EROFS;
    for (uint64_t rel = start; rel < start + len; rel += g->erasesize) {
        if (g->kind == SF_KIND_NAND && sf_is_bad(g, (uint32_t)(rel / g->erasesize)))
            return -EIO;
        const uint64_t b = g->base + rel;
        /* A punched hole reads as zeros, which is erased flash, and gives the disk space back. The
           kernel accepts PUNCH_HOLE only together with KEEP_SIZE. */
        long r = syscall(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         SF_OFF_ARG(b), SF_OFF_ARG(g->erasesize));
        /* Where the file system cannot punch holes, zeros are written instead: the contents are
           the same, but the space stays in use. A 131072-byte block takes two writes. */
        if (r != 0) {
            static const _Alignas(SF_BUF_ALIGN) unsigned char zeros[SF_CHUNK];
            for (uint64_t o = 0; o < g->erasesize; o += sizeof zeros) {
                size_t k =
                    g->erasesize - o < sizeof zeros ? (size_t)(g->erasesize - o) : sizeof zeros;
                ssize_t w = sf_pwrite_all(fd, zeros, k, b + o);
                if (w < 0)
                    return (int)w;
            }
        }
    }
    return 0;
}

static int faults_path(const char* root, char* out, size_t size) {
    int n = snprintf(out, size, "%s/var/sim/faults", root);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

/* Opens ROOT/var/sim/faults, locks it and reads its text into `text`
 * (terminated). The descriptor, or -1 when there is no such file; *got is
 * what was read. */
static int faults_begin(const char* root, char* text, size_t size, ssize_t* got) {
    /* The file is never created here: without one there are no faults. */
    char path[SF_PATH];
    if (faults_path(root, path, sizeof path) != 0)
        return -1;
    int fd = sf_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* Held until faults_end, so that processes counting down the same rule take turns and no count
       is lost. */
    syscall(SYS_flock, fd, LOCK_EX);
    *got = sf_pread_all(fd, text, size - 1, 0);
    /* sf_pread_all zero-fills past the end: the text ends at the first NUL */
    text[size - 1] = '\0';
    return fd;
}

/* Replaces the text with the `used` bytes of `out` when there was any, and
 * unlocks. */
static void faults_end(int fd, ssize_t got, const char* out, size_t used) {
    /* sf_pread_all reports the full length even for an empty file, so this is false only after a
       failed read, and the rules then stay as they were. */
    if (got > 0) {
        /* Emptied first, or a shorter text would leave the tail of the old one behind. The file is
           rewritten in place because the lock belongs to it; a process waiting for the lock would
           otherwise go on with a replaced file. */
        syscall(SYS_ftruncate, fd, 0L);
        sf_pwrite_all(fd, out, used, 0);
    }
    syscall(SYS_flock, fd, LOCK_UN);
    sf_close(fd);
}

/* What stays of the fault file's rules while they are rewritten. */
struct fault_out {
    char text[8192];
    size_t used;
};

/* Appends one rule. A line that does not fit is left out whole: used does not move, and the next
   line overwrites the fragment. */
__attribute__((format(printf, 2, 3))) static void fault_keep(struct fault_out* out, const char* fmt,
                                                             ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out->text + out->used, sizeof out->text - out->used, fmt, ap);
    va_end(ap);
    if (n > 0 && (size_t)n < sizeof out->text - out->used)
        out->used += (size_t)n;
}

/* Walks the rules of ROOT's fault file under its lock, one line at a time
 * through `rule`, which keeps in `out` what stays of the line (the line, the
 * line with its count lowered, or nothing); then writes back what stayed. */
static void faults_rewrite(const char* root, void (*rule)(char*, struct fault_out*, void*),
                           void* ctx) {
    char text[8192];
    struct fault_out out;
    out.used = 0;
    ssize_t got = 0;
    int fd = faults_begin(root, text, sizeof text, &got);
    if (fd < 0)
        return;
    if (got > 0) {
        char* save = NULL;
        for (char* line = strtok_r(text, "\n", &save); line != NULL;
             line = strtok_r(NULL, "\n", &save))
            rule(line, &out, ctx);
    }
    /* Also called after a failed read, as it releases the lock and closes the descriptor. */
    faults_end(fd, got, out.text, out.used);
}

/* The operation being looked up, and in fired the number of the first rule that fires for it, 0
   until then. */
struct fault_match {
    const char* dev;
    const char* op;
    int fired;
};

static void fault_rule(char* line, struct fault_out* out, void* ctx) {
    struct fault_match* m = ctx;
    char kind[32];
    char d[1024];
    char countText[32];
    const size_t opLen = strlen(m->op);
    /* The count is read as text because it may be "*". */
    const int parsed = sscanf(line, "%31s %1023s %31s", kind, d, countText) == 3;
    const int anyDev = parsed && strcmp(d, "*") == 0;
    const int isCut = parsed && strcmp(kind, "cut") == 0 &&
                      (strcmp(m->op, "erase") == 0 || strcmp(m->op, "write") == 0);
    /* Compares only the start of the word, so that "erase-noop" is found for "erase"; the suffix
       then picks the effect. An unknown suffix gives 0 and the line is kept. */
    if (parsed && (strcmp(d, m->dev) == 0 || anyDev) &&
        (isCut || strncmp(kind, m->op, opLen) == 0) && strcmp(kind, "flip") != 0) {
        const char* suffix = kind + opLen;
        /* These numbers are what sf_fault returns. A cut is settled first, since its word has no
           operation name in front and the suffix means nothing for it. */
        int rule = isCut                           ? 6
                   : suffix[0] == '\0'             ? 1
                   : strcmp(suffix, "-noop") == 0  ? 2
                   : strcmp(suffix, "-short") == 0 ? 3
                   : strcmp(suffix, "-kill") == 0  ? 4
                   : strcmp(suffix, "-die") == 0   ? 5
                                                   : 0;
        if (rule != 0 && strcmp(countText, "*") == 0) {
            /* fires every time, never used up */
            if (m->fired == 0)
                m->fired = rule;
        } else if (rule != 0) {
            unsigned long count = strtoul(countText, NULL, 10);
            /* "write /dev/mtd5 3" becomes 2 on the first write and 1 on the second; on the third
               it fires and its line is dropped. A rule due on the same operation as one listed
               before it is used up as well, though only the first is reported. */
            if (count > 1) {
                fault_keep(out, "%s %s %lu\n", kind, d, count - 1);
            } else if (m->fired == 0) {
                m->fired = rule;
            }
            return;
        }
    }
    fault_keep(out, "%s\n", line);
}

/* Each call counts as one operation and lowers the counts in the file, so it must be called
   exactly once per operation. */
int sf_fault(const char* root, const char* dev, const char* op) {
    struct fault_match m = {dev, op, 0};
    faults_rewrite(root, fault_rule, &m);
    return m.fired;
}

struct signal_match {
    const char* dev;
    const char* op;
    int fired;
    int* sig;
    int* who;
};

/* Keeps, lowers or drops one line, like fault_rule, but only a line with all six words can match. */
static void signal_rule(char* line, struct fault_out* out, void* ctx) {
    struct signal_match* m = ctx;
    char kind[32], o[32], d[1024], target[32];
    unsigned long count = 0;
    int number = 0;
    if (sscanf(line, "%31s %31s %1023s %lu %d %31s", kind, o, d, &count, &number, target) == 6 &&
        strcmp(kind, "signal") == 0 && strcmp(o, m->op) == 0 && strcmp(d, m->dev) == 0) {
        /* Only one signal fires per operation. A second one that is due keeps its line and fires
           on the next operation. A target that is neither "parent" nor "grandparent" means the
           group. */
        if (count <= 1 && m->fired == 0) {
            m->fired = 1;
            *m->sig = number;
            *m->who = strcmp(target, "parent") == 0        ? 1
                      : strcmp(target, "grandparent") == 0 ? 2
                                                           : 0;
            return;
        }
        if (count > 1) {
            fault_keep(out, "%s %s %s %lu %d %s\n", kind, o, d, count - 1, number, target);
            return;
        }
    }
    fault_keep(out, "%s\n", line);
}

/* *sig and *who are written only when the result is 1. */
int sf_signal(const char* root, const char* dev, const char* op, int* sig, int* who) {
    struct signal_match m = {dev, op, 0, sig, who};
    faults_rewrite(root, signal_rule, &m);
    return m.fired;
}

/* Changes the buffer only: the backing file keeps its bytes, and flip rules are never used up, so
   the same byte is flipped on each read. */
void sf_apply_flips(const char* root, const char* dev, void* buf, size_t n, uint64_t off) {
    char path[SF_PATH];
    char text[8192];
    if (faults_path(root, path, sizeof path) != 0)
        return;
    if (read_small(path, text, sizeof text) <= 0)
        return;
    char* save = NULL;
    for (char* line = strtok_r(text, "\n", &save); line != NULL;
         line = strtok_r(NULL, "\n", &save)) {
        char kind[32];
        char d[1024];
        char at[64];
        if (sscanf(line, "%31s %1023s %63s", kind, d, at) != 3)
            continue;
        if (strcmp(kind, "flip") != 0 || strcmp(d, dev) != 0)
            continue;
        uint64_t o = strtoull(at, NULL, 0);
        /* OFFSET counts from the start of the device, and so must off. For a buffer of 0x800 bytes
           read at 0x800, a flip at 0x805 changes buf[5]. */
        if (o >= off && o < off + n)
            ((unsigned char*)buf)[o - off] ^= 0x01;
    }
}
