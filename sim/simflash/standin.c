#define _GNU_SOURCE
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "geometry.h"

/* Needs used < size and keeps one byte free: with size 10, used 7 and n 5, only 2 bytes are copied
   and 9 is returned, after which nothing more is added. */
static size_t append(char* out, size_t used, size_t size, const char* text, size_t n) {
    if (used + n >= size)
        n = size - 1 - used;
    memcpy(out + used, text, n);
    return used + n;
}

void standin_journal(const char* root, const char* tool, int argc, const char* const* argv) {
    char path[SF_PATH];
    snprintf(path, sizeof path, "%s/var/log/devsim.journal", root);
    int fd = sf_open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    static char line[65536];
    size_t used = 0;
    used = append(line, used, sizeof line, tool, strlen(tool));
    size_t rootLen = strlen(root);
    for (int i = 0; i < argc; ++i) {
        used = append(line, used, sizeof line, "\t", 1);
        const char* a = argv[i];
        while (*a != '\0') {
            /* Moves to the slash after the root, which is then copied: with root /r, if=/r/dev/x
               becomes if=/dev/x, while /r2/x stays as it is. */
            if (rootLen > 0 && strncmp(a, root, rootLen) == 0 && a[rootLen] == '/') {
                a += rootLen;
                continue;
            }
            used = append(line, used, sizeof line, a, 1);
            ++a;
        }
    }
    used = append(line, used, sizeof line, "\n", 1);
    syscall(SYS_flock, fd, LOCK_EX);
    syscall(SYS_write, fd, line, used);
    syscall(SYS_flock, fd, LOCK_UN);
    sf_close(fd);
}

int standin_status(const char* root, const char* name) {
    char path[SF_PATH];
    snprintf(path, sizeof path, "%s/var/sim/status/%s", root, name);
    int fd = sf_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    syscall(SYS_flock, fd, LOCK_EX);
    char text[8192];
    ssize_t got = sf_pread_all(fd, text, sizeof text - 1, 0);
    int status = 0;
    if (got > 0) {
        text[sizeof text - 1] = '\0';
        size_t len = strlen(text);
        char* nl = strchr(text, '\n');
        size_t firstLen = nl != NULL ? (size_t)(nl - text) : len;
        if (firstLen > 0) {
            if (text[0] == '*') {
                status = atoi(text + 1);
            } else {
                /* A queue of 3 then 0 answers 3 now and keeps the 0 for the next call. The lock
                   spans reading and rewriting, so two callers cannot take the same entry. */
                status = atoi(text);
                size_t rest = nl != NULL ? firstLen + 1 : len;
                /* Emptied first, as the shorter rest would leave old bytes behind it. */
                syscall(SYS_ftruncate, fd, (off_t)0);
                sf_pwrite_all(fd, text + rest, len - rest, 0);
            }
        }
    }
    syscall(SYS_flock, fd, LOCK_UN);
    sf_close(fd);
    return status;
}

void standin_whoami(const char* argv0, char* root, size_t rootSize, char* tool, size_t toolSize) {
    char self[SF_PATH];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        snprintf(self, sizeof self, "%s", argv0);
    } else {
        self[n] = '\0';
    }
    const char* env = getenv("UPDATE_DEVICE_ROOT");
    if (env != NULL && env[0] != '\0') {
        size_t len = strlen(env);
        while (len > 1 && env[len - 1] == '/')
            --len;
        snprintf(root, rootSize, "%.*s", (int)len, env);
    } else {
        /* Order matters: /r/usr/sbin/x also contains /sbin/, and testing that first would give the
           root /r/usr. */
        static const char* dirs[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/tmp/"};
        snprintf(root, rootSize, "%s", "");
        for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
            const char* hit = NULL;
            for (const char* s = strstr(self, dirs[i]); s != NULL; s = strstr(s + 1, dirs[i])) {
                hit = s;
            }
            /* The last hit counts, and only with the file directly in that directory. */
            if (hit != NULL && strchr(hit + strlen(dirs[i]), '/') == NULL) {
                snprintf(root, rootSize, "%.*s", (int)(hit - self), self);
                break;
            }
        }
    }
    size_t rootLen = strlen(root);
    if (rootLen > 0 && strncmp(self, root, rootLen) == 0 && self[rootLen] == '/') {
        snprintf(tool, toolSize, "%s", self + rootLen);
    } else {
        snprintf(tool, toolSize, "%s", self);
    }
}

int standin_call(const char* argv0, int argc, char** argv, char* root, size_t rootSize) {
    char tool[SF_PATH];
    standin_whoami(argv0, root, rootSize, tool, sizeof tool);
    standin_journal(root, tool, argc, (const char* const*)argv);
    const char* base = strrchr(tool, '/');
    return standin_status(root, base != NULL ? base + 1 : tool);
}
