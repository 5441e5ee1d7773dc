/* simflash-mk: makes and inspects simulated flash partitions.
 *
 *   simflash-mk DEV --kind nand|nor|nvram [--size N] [--erase-size N]
 *               [--write-size N] [--oob-size N] [--bad B1,B2] [--locked]
 *               [--no-badblock-query] [--badblock-query]
 *       creates DEV erased (every byte 0xFF) with its geometry sidecar.
 *       Defaults: NAND pages 2048 bytes with 64 bytes OOB and a bad-block
 *       query; NOR writes of single bytes and no bad-block query.
 *   simflash-mk DEV --window CHIP:OFFSET --size N
 *       makes DEV the partition of the whole-chip device CHIP (made before)
 *       that starts at OFFSET: it shares CHIP's bytes, kind, lock state and
 *       bad blocks. Other geometry options are ignored, except --kind block:
 *       a disk partition over CHIP's bytes (no erase, no MTD requests).
 *   simflash-mk --dump DEV [--offset N] [--length N]
 *       writes the contents (as the flash reads) to standard output.
 *   simflash-mk --program DEV FILE [--offset N]
 *       programs FILE into DEV with flash semantics (bits only cleared). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "geometry.h"

/* Base 0 lets the prefix choose: 0x20000 is 131072, 010 is 8 and 10 is ten. Text without digits
   gives 0. */
static unsigned long number(const char* s) {
    return strtoul(s, NULL, 0);
}

static int usage(void) {
    fprintf(stderr,
            "usage: simflash-mk DEV --kind nand|nor|nvram [--size N] [--erase-size N]\n"
            "         [--write-size N] [--oob-size N] [--bad B1,B2] [--locked]\n"
            "         [--no-badblock-query] [--badblock-query]\n"
            "       simflash-mk DEV --window CHIP:OFFSET --size N [--kind block]\n"
            "       simflash-mk --dump DEV [--offset N] [--length N]\n"
            "       simflash-mk --program DEV FILE [--offset N]\n");
    return 2;
}

static int dump(const char* dev, int argc, char** argv) {
    struct sf_geometry g;
    if (sf_load(dev, &g) != 0) {
        fprintf(stderr, "simflash-mk: %s is not simulated flash\n", dev);
        return 1;
    }
    uint64_t off = 0, len = g.size;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--offset") == 0)
            off = number(argv[i + 1]);
        else if (strcmp(argv[i], "--length") == 0)
            len = number(argv[i + 1]);
        else
            return usage();
    }
    /* sf_backing chooses the file to open from the geometry. The file of a window is created
       empty, because its bytes live in the chip's file. */
    int fd = sf_open(sf_backing(dev, &g), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        perror(dev);
        return 1;
    }
    static _Alignas(SF_BUF_ALIGN) unsigned char buf[SF_CHUNK];
    while (len > 0) {
        size_t k = len < sizeof buf ? (size_t)len : sizeof buf;
        ssize_t r = sf_read(fd, &g, buf, k, off);
        if (r <= 0)
            break;
        if (fwrite(buf, 1, (size_t)r, stdout) != (size_t)r)
            return 1;
        off += (uint64_t)r;
        len -= (uint64_t)r;
    }
    sf_close(fd);
    /* Output may still sit in the stdio buffer; flushing here turns a full disk into exit status
       1. */
    return fflush(stdout) == 0 ? 0 : 1;
}

static int program(const char* dev, const char* file, int argc, char** argv) {
    struct sf_geometry g;
    if (sf_load(dev, &g) != 0) {
        fprintf(stderr, "simflash-mk: %s is not simulated flash\n", dev);
        return 1;
    }
    uint64_t off = 0;
    if (argc == 2 && strcmp(argv[0], "--offset") == 0)
        off = number(argv[1]);
    else if (argc != 0)
        return usage();
    FILE* in = fopen(file, "rb");
    int fd = sf_open(sf_backing(dev, &g), O_RDWR | O_CLOEXEC, 0);
    if (in == NULL || fd < 0) {
        perror("simflash-mk");
        return 1;
    }
    static _Alignas(SF_BUF_ALIGN) unsigned char buf[SF_CHUNK];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        /* whole pages on NAND: pad the tail with 0xFF, which programs nothing */
        size_t k = n;
        if (g.kind == SF_KIND_NAND && k % g.writesize != 0) {
            /* With 2048-byte pages a tail of 5000 bytes leaves 904 in its last page, so padded is
               5000 + 2048 - 904 = 6144 and 1144 bytes of 0xFF are added. A chunk that is a
               multiple of the page size needs this only at the end of the file. */
            size_t padded = k + g.writesize - k % g.writesize;
            memset(buf + k, 0xFF, padded - k);
            k = padded;
        }
        /* Failure comes back as a negative error number, not through errno, hence strerror of -r
           below. */
        ssize_t r = sf_write(fd, &g, buf, k, off);
        if (r < 0) {
            fprintf(stderr, "simflash-mk: program at 0x%llx: %s\n", (unsigned long long)off,
                    strerror((int)-r));
            return 1;
        }
        off += n;
    }
    fclose(in);
    sf_close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--dump") == 0)
        return dump(argv[2], argc - 3, argv + 3);
    if (argc >= 4 && strcmp(argv[1], "--program") == 0) {
        return program(argv[2], argv[3], argc - 4, argv + 4);
    }
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    const char* dev = argv[1];
    struct sf_geometry g;
    /* Zero stands for not given in the checks below: kind 0 is no kind, and an empty chip means no
       window. */
    memset(&g, 0, sizeof g);
    /* -1 marks the query as not chosen. The default depends on the kind, which may come later on
       the command line, so it is settled after the loop. */
    int bbquery = -1;
    /* 0 can mean not given for the write size, but 0 is a real choice for OOB, so that one uses
       the largest value as its marker. */
    unsigned long writesize = 0, oobsize = (unsigned long)-1;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        /* Flags are matched before v is looked at, since they take no value and may be the last
           word. */
        if (strcmp(a, "--locked") == 0) {
            g.locked = 1;
        } else if (strcmp(a, "--no-badblock-query") == 0) {
            bbquery = 0;
        } else if (strcmp(a, "--badblock-query") == 0) {
            bbquery = 1;
        } else if (v == NULL) {
            return usage();
        } else {
            ++i;
            if (strcmp(a, "--kind") == 0) {
                /* An unknown word gives 0, which a plain device refuses later as a missing kind. */
                g.kind = strcmp(v, "nand") == 0    ? SF_KIND_NAND
                         : strcmp(v, "nor") == 0   ? SF_KIND_NOR
                         : strcmp(v, "nvram") == 0 ? SF_KIND_NVRAM
                         : strcmp(v, "block") == 0 ? SF_KIND_BLOCK
                                                   : 0;
            } else if (strcmp(a, "--size") == 0) {
                g.size = (uint32_t)number(v);
            } else if (strcmp(a, "--erase-size") == 0) {
                g.erasesize = (uint32_t)number(v);
            } else if (strcmp(a, "--write-size") == 0) {
                writesize = number(v);
            } else if (strcmp(a, "--oob-size") == 0) {
                oobsize = number(v);
            } else if (strcmp(a, "--window") == 0) {
                /* Splitting at the last colon allows colons in the path: a:b:0x40000 gives chip
                   a:b and base 262144. */
                const char* colon = strrchr(v, ':');
                if (colon == NULL)
                    return usage();
                snprintf(g.chip, sizeof g.chip, "%.*s", (int)(colon - v), v);
                g.base = strtoull(colon + 1, NULL, 0);
            } else if (strcmp(a, "--bad") == 0) {
                char list[1024];
                /* strtok_r writes into its text, so it works on a copy of the argument. */
                snprintf(list, sizeof list, "%s", v);
                char* save = NULL;
                /* Empty items are skipped, so 3,,7 gives 3 and 7. Numbers past SF_MAX_BAD are
                   dropped, which keeps the index within bad. */
                for (char* b = strtok_r(list, ",", &save); b != NULL && g.nbad < SF_MAX_BAD;
                     b = strtok_r(NULL, ",", &save)) {
                    g.bad[g.nbad++] = (uint32_t)number(b);
                }
            } else {
                return usage();
            }
        }
    }
    if (g.chip[0] != '\0') {
        struct sf_geometry chip;
        /* A chip that names a chip is itself a window. Refusing it keeps each base an offset into
           a whole chip, with no chain to follow. */
        if (sf_load(g.chip, &chip) != 0 || chip.chip[0] != '\0') {
            fprintf(stderr, "simflash-mk: %s is not a simulated whole chip\n", g.chip);
            return 2;
        }
        /* With erase blocks of 0x20000, base 0x40000 and size 0x60000 pass when the chip has at
           least 0xA0000 bytes; base 0x30000 is refused as it starts inside a block. */
        if (g.size == 0 || g.base % chip.erasesize != 0 || g.size % chip.erasesize != 0 ||
            g.base + g.size > chip.size) {
            fprintf(stderr, "simflash-mk: window outside %s or not on erase blocks\n", g.chip);
            return 2;
        }
        struct sf_geometry w;
        /* A fresh zeroed record, not g, goes to the sidecar, so geometry options that the window
           ignores cannot slip in. */
        memset(&w, 0, sizeof w);
        w.kind = g.kind == SF_KIND_BLOCK ? SF_KIND_BLOCK : chip.kind;
        w.size = g.size;
        w.base = g.base;
        w.bbquery = 1;
        snprintf(w.chip, sizeof w.chip, "%s", g.chip);
        int fd = sf_open(dev, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            perror(dev);
            return 1;
        }
        sf_close(fd);
        return sf_write_sidecar(dev, &w) == 0 ? 0 : 1;
    }
    if (g.kind == 0)
        return usage();
    /* NVRAM skips the block checks and keeps write and OOB size 0, whatever the options said. */
    if (g.kind != SF_KIND_NVRAM) {
        if (g.size == 0 || g.erasesize == 0 || g.size % g.erasesize != 0) {
            fprintf(stderr, "simflash-mk: size must be a non-zero multiple of the erase size\n");
            return 2;
        }
        /* Runs only now that the kind is certain. A block device made without --window also comes
           here and gets the defaults of NOR: write size 1, no OOB, no query. */
        g.writesize = (uint32_t)(writesize != 0 ? writesize : g.kind == SF_KIND_NAND ? 2048 : 1);
        g.oobsize = (uint32_t)(oobsize != (unsigned long)-1 ? oobsize
                               : g.kind == SF_KIND_NAND     ? 64
                                                            : 0);
        if (g.erasesize % g.writesize != 0) {
            fprintf(stderr, "simflash-mk: erase size must be a multiple of the write size\n");
            return 2;
        }
        g.bbquery = bbquery >= 0 ? bbquery : g.kind == SF_KIND_NAND;
    } else {
        g.bbquery = 0;
    }
    int fd = sf_open(dev, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    /* After O_TRUNC this grows the file from nothing, so old contents are gone and the host file
       holds only zero bytes. The raw system call goes past the libc wrapper, which a preloaded
       library could replace. */
    if (fd < 0 || syscall(SYS_ftruncate, fd, (off_t)g.size) != 0) {
        perror(dev);
        return 1;
    }
    sf_close(fd);
    if (sf_write_sidecar(dev, &g) != 0) {
        fprintf(stderr, "simflash-mk: cannot write the geometry of %s\n", dev);
        return 1;
    }
    return 0;
}
