/* The board's UBI volume writer:
 *
 *   ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE
 *
 * Replaces the contents of VOLUME with LENGTH bytes of FILE from OFFSET. On
 * the simulated recorder the volume is a plain file; a real UBI volume (a
 * character device) is written after the volume-update request. Journaled
 * and failed through the status queue like the other stand-ins. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/ubi-user.h>

#include "geometry.h"
#include "standin.h"

static int fail(const char* what, const char* path) {
    fprintf(stderr, "ubiupdatevol: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    char root[SF_PATH];
    int queued = standin_call(argv[0], argc - 1, argv + 1, root, sizeof root);
    if (queued != 0)
        return queued;

    const char* volume = NULL;
    const char* source = NULL;
    unsigned long skip = 0, length = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
            skip = strtoul(argv[++i], NULL, 0);
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            length = strtoul(argv[++i], NULL, 0);
        } else if (volume == NULL) {
            volume = argv[i];
        } else if (source == NULL) {
            source = argv[i];
        } else {
            fprintf(stderr, "ubiupdatevol: unexpected argument %s\n", argv[i]);
            return 1;
        }
    }
    if (volume == NULL || source == NULL) {
        fprintf(stderr, "usage: ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE\n");
        return 1;
    }
    int src = open(source, O_RDONLY | O_CLOEXEC);
    if (src < 0)
        return fail("cannot open", source);
    if (lseek(src, (off_t)skip, SEEK_SET) < 0)
        return fail("cannot seek", source);
    struct stat st;
    int chardev = stat(volume, &st) == 0 && S_ISCHR(st.st_mode);
    int vol =
        open(volume, chardev ? O_RDWR | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (vol < 0)
        return fail("cannot open", volume);
    if (chardev) {
        int64_t bytes = (int64_t)length;
        if (ioctl(vol, UBI_IOCVOLUP, &bytes) != 0)
            return fail("cannot start update of", volume);
    }
    static _Alignas(SF_BUF_ALIGN) char buf[SF_CHUNK];
    unsigned long left = length;
    while (left > 0) {
        size_t k = left < sizeof buf ? (size_t)left : sizeof buf;
        ssize_t r = read(src, buf, k);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fprintf(stderr, "ubiupdatevol: %s is shorter than %lu bytes from %lu\n", source, length,
                    skip);
            return 1;
        }
        ssize_t done = 0;
        while (done < r) {
            ssize_t w = write(vol, buf + done, (size_t)(r - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return fail("write error on", volume);
            done += w;
        }
        left -= (unsigned long)r;
    }
    close(vol);
    close(src);
    return 0;
}
