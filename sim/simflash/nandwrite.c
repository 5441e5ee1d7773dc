/* The board's NAND writers, through the plain MTD character device:
 *
 *   nandwrite -p DEVICE -g OFFSET -l LENGTH -m FILE
 *   nandwrite -o DEVICE -g OFFSET -l LENGTH -m FILE
 *   nandwrite_mboot -g OFFSET -l LENGTH -m FILE     (boot loader, /dev/mtd1)
 *
 * Copies LENGTH bytes of FILE from OFFSET (0: to the end of the file) into the
 * partition from its start, one erase block per write, the last page padded
 * with 0xFF.
 * Bad blocks are skipped; a page that is not erased, a write error or a
 * partition too small fails with exit status 1. -p and -o are written the
 * same way. Each call is journaled and can be failed through the status
 * queue.
 *
 * On simulated flash the device itself refuses to program a page that is not
 * erased (SF_IOC_PROGRAM_ERASED), so each block is written without being read
 * first; on any other MTD device each block is read and its pages compared
 * with erased ones before the write. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include "geometry.h"
#include "standin.h"

static const char* g_name = "nandwrite";

static void die(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", g_name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

static size_t read_full(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

static unsigned char* aligned_buffer(size_t n) {
    unsigned char* p =
        aligned_alloc(SF_BUF_ALIGN, (n + SF_BUF_ALIGN - 1) / SF_BUF_ALIGN * SF_BUF_ALIGN);
    if (p == NULL)
        die("out of memory");
    return p;
}

/* Writes n bytes (whole pages) at `at` on a device that programs erased
 * pages only: it stops at the first page that is not erased. A write that
 * ends early for another reason (a short write) is a write error. */
static void write_erased(int dev, const unsigned char* data, size_t n, uint64_t at, size_t page,
                         const unsigned char* erased) {
    if (n == 0)
        return;
    ssize_t w = pwrite(dev, data, n, (off_t)at);
    if (w == (ssize_t)n)
        return;
    if (w < 0 && errno == EBADMSG)
        die("page at 0x%llx is not erased", (unsigned long long)at);
    if (w < 0)
        die("write error at 0x%llx: %s", (unsigned long long)at, strerror(errno));
    /* Where it stopped: a page that is not erased, or a short write. */
    const uint64_t stop = at + (uint64_t)w / page * page;
    _Alignas(SF_BUF_ALIGN) static unsigned char probe[SF_CHUNK];
    if (page <= sizeof probe && pread(dev, probe, page, (off_t)stop) == (ssize_t)page &&
        memcmp(probe, erased, page) != 0)
        die("page at 0x%llx is not erased", (unsigned long long)stop);
    die("write error at 0x%llx: %zd of %zu bytes written", (unsigned long long)at, w, n);
}

int main(int argc, char** argv) {
    const char* base = strrchr(argv[0], '/');
    base = base != NULL ? base + 1 : argv[0];
    const int mboot = strcmp(base, "nandwrite_mboot") == 0;
    g_name = mboot ? "nandwrite_mboot" : "nandwrite";

    char root[SF_PATH];
    int queued = standin_call(argv[0], argc - 1, argv + 1, root, sizeof root);
    if (queued != 0)
        return queued;

    const char* device = NULL;
    const char* source = NULL;
    unsigned long offset = 0, length = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (v == NULL)
            die("option %s needs a value", a);
        if (!mboot && (strcmp(a, "-p") == 0 || strcmp(a, "-o") == 0))
            device = v;
        else if (strcmp(a, "-g") == 0)
            offset = strtoul(v, NULL, 0);
        else if (strcmp(a, "-l") == 0)
            length = strtoul(v, NULL, 0);
        else if (strcmp(a, "-m") == 0)
            source = v;
        else
            die("unknown option %s", a);
        ++i;
    }
    char bootDev[SF_PATH];
    if (mboot) {
        snprintf(bootDev, sizeof bootDev, "%s/dev/mtd1", root);
        device = bootDev;
    }
    if (device == NULL || source == NULL)
        die("usage: %s%s -g OFFSET -l LENGTH -m FILE", g_name, mboot ? "" : " -p|-o DEVICE");

    int dev = open(device, O_RDWR | O_CLOEXEC);
    if (dev < 0)
        die("cannot open %s: %s", device, strerror(errno));
    struct mtd_info_user info;
    if (ioctl(dev, MEMGETINFO, &info) != 0)
        die("%s is not an MTD device", device);
    int src = open(source, O_RDONLY | O_CLOEXEC);
    if (src < 0)
        die("cannot open %s: %s", source, strerror(errno));
    if (length == 0) {
        struct stat st;
        if (fstat(src, &st) != 0 || (unsigned long)st.st_size < offset)
            die("cannot size %s", source);
        length = (unsigned long)st.st_size - offset;
    }
    if (lseek(src, (off_t)offset, SEEK_SET) < 0)
        die("cannot seek %s", source);

    /* One erase block (or what is left of the data) per read and write. */
    const size_t page = info.writesize >= 512 ? info.writesize : 512;
    const size_t block = info.erasesize > page ? info.erasesize : page;
    const int on = 1;
    const int deviceChecks = ioctl(dev, SF_IOC_PROGRAM_ERASED, &on) == 0;
    unsigned char* data = aligned_buffer(block);
    unsigned char* check = deviceChecks ? NULL : aligned_buffer(block);
    unsigned char* erased = aligned_buffer(page);
    memset(erased, 0xFF, page);
    int checkBad = 1;
    uint64_t at = 0;
    unsigned long left = length;
    while (left > 0) {
        if (at >= info.size)
            die("not enough space in %s for %lu bytes", device, length);
        if (at % block == 0 && checkBad) {
            loff_t pos = (loff_t)at;
            int bad = ioctl(dev, MEMGETBADBLOCK, &pos);
            if (bad < 0 && errno == EOPNOTSUPP) {
                checkBad = 0;
            } else if (bad < 0) {
                die("bad block query at 0x%llx: %s", (unsigned long long)at, strerror(errno));
            } else if (bad > 0) {
                printf("Skipping bad block at 0x%08llx\n", (unsigned long long)at);
                at += block;
                continue;
            }
        }
        /* The rest of this erase block, in whole pages, the last one padded. */
        size_t room = block - (size_t)(at % block);
        if (at + room > info.size)
            room = (size_t)(info.size - at);
        size_t n = left < room ? (size_t)left : room;
        size_t span = (n + page - 1) / page * page;
        if (span == 0)
            die("not enough space in %s for %lu bytes", device, length);
        size_t got = read_full(src, data, n);
        memset(data + n, 0xFF, span - n);
        /* Pages go in order: the first page whose data is missing or whose
         * flash is not erased ends the write after the pages before it. */
        size_t fullPages = got == n ? span / page : got / page;
        if (deviceChecks) {
            write_erased(dev, data, fullPages * page, at, page, erased);
        } else {
            if (pread(dev, check, span, (off_t)at) != (ssize_t)span) {
                die("read error at 0x%llx: %s", (unsigned long long)at, strerror(errno));
            }
            size_t erasedPages = 0;
            while (erasedPages < span / page &&
                   memcmp(check + erasedPages * page, erased, page) == 0)
                ++erasedPages;
            size_t good = fullPages < erasedPages ? fullPages : erasedPages;
            if (good > 0 && pwrite(dev, data, good * page, (off_t)at) != (ssize_t)(good * page)) {
                die("write error at 0x%llx: %s", (unsigned long long)at, strerror(errno));
            }
            if (good < fullPages)
                die("page at 0x%llx is not erased", (unsigned long long)(at + good * page));
        }
        if (fullPages < span / page)
            die("short read of %s", source);
        at += span;
        left -= n;
    }
    free(data);
    free(check);
    free(erased);
    close(src);
    close(dev);
    return 0;
}
