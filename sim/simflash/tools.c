/* The recorder's process tools as stand-ins, one program under four names:
 *
 *   killall, mount, reboot   record the call and answer with the queued status;
 *                            they never signal, mount or reboot anything.
 *   pidof NAME               lists the processes of this simulated recorder
 *                            (those of its process registry, standin.h, whose
 *                            environment names the same UPDATE_DEVICE_ROOT)
 *                            whose argv[0] has the base name NAME or whose
 *                            command name is NAME, on one line separated by
 *                            blanks; exit status 1 when there is none, else
 *                            the queued status. It reads the registered
 *                            processes only, however many the host runs, and
 *                            removes the entries of those gone.
 *
 * Every call is journaled and takes its status from the queue like the shell
 * stand-ins. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "geometry.h"
#include "standin.h"

/* Reads up to size-1 bytes of a /proc file; the count read, -1 on failure. */
static ssize_t read_proc(const char* dir, const char* name, char* buf, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got + 1 < size) {
        ssize_t r = read(fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    buf[got] = '\0';
    return (ssize_t)got;
}

/* Whether the NUL-separated list holds exactly `entry`. */
static int has_entry(const char* list, size_t n, const char* entry, size_t len) {
    for (size_t i = 0; i < n;) {
        size_t l = strnlen(list + i, n - i);
        if (l == len && memcmp(list + i, entry, len) == 0)
            return 1;
        i += l + 1;
    }
    return 0;
}

/* The last component of a path like basename(1): trailing slashes do not
 * count, and a path of slashes only is "/". */
static void base_name(const char* path, char* out, size_t size) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        --len;
    size_t start = len;
    while (start > 0 && path[start - 1] != '/')
        --start;
    if (start == len && len > 0)
        start = len - 1; /* "/" */
    snprintf(out, size, "%.*s", (int)(len - start), path + start);
}

static int compare_pids(const void* a, const void* b) {
    long x = *(const long*)a, y = *(const long*)b;
    return (x > y) - (x < y);
}

static int pidof(const char* root, const char* name, int queued) {
    char want[SF_PATH];
    base_name(name, want, sizeof want);
    char marker[SF_PATH + 32];
    int ml = snprintf(marker, sizeof marker, "UPDATE_DEVICE_ROOT=%s", root);

    char registry[SF_PATH + 32];
    snprintf(registry, sizeof registry, "%s/" SF_PROCS_DIR, root);
    DIR* proc = opendir(registry);
    if (proc == NULL)
        return 1;
    static char env[1 << 20];
    char cmd[SF_PATH];
    char arg0[SF_PATH];
    char comm[64];
    long* pids = NULL;
    size_t count = 0, cap = 0;
    const long self = (long)getpid();
    for (struct dirent* e; (e = readdir(proc)) != NULL;) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        char dir[40];
        snprintf(dir, sizeof dir, "/proc/%ld", pid);
        ssize_t n = read_proc(dir, "environ", env, sizeof env);
        if (n < 0 && errno == ENOENT) {
            /* Gone (a pid reused by another process stays: its environment
             * tells it apart). */
            unlinkat(dirfd(proc), e->d_name, 0);
            continue;
        }
        if (n <= 0 || !has_entry(env, (size_t)n, marker, (size_t)ml))
            continue;
        int match = 0;
        if (read_proc(dir, "cmdline", cmd, sizeof cmd) > 0) {
            /* argv[0] ends at its NUL or at a line end, like its first line. */
            cmd[strcspn(cmd, "\n")] = '\0';
            base_name(cmd[0] != '\0' ? cmd : "/", arg0, sizeof arg0);
            match = strcmp(arg0, want) == 0;
        }
        if (!match && read_proc(dir, "comm", comm, sizeof comm) > 0) {
            comm[strcspn(comm, "\n")] = '\0';
            match = strcmp(comm, want) == 0;
        }
        if (!match)
            continue;
        if (count == cap) {
            cap = cap != 0 ? cap * 2 : 16;
            long* grown = realloc(pids, cap * sizeof *pids);
            if (grown == NULL) {
                closedir(proc);
                free(pids);
                return 1;
            }
            pids = grown;
        }
        pids[count++] = pid;
    }
    closedir(proc);
    if (count == 0) {
        free(pids);
        return 1;
    }
    qsort(pids, count, sizeof *pids, compare_pids);
    for (size_t i = 0; i < count; ++i)
        printf(i == 0 ? "%ld" : " %ld", pids[i]);
    printf("\n");
    free(pids);
    return queued;
}

int main(int argc, char** argv) {
    char root[SF_PATH];
    int queued = standin_call(argv[0], argc - 1, argv + 1, root, sizeof root);
    char name[SF_PATH];
    base_name(argv[0], name, sizeof name);
    if (strcmp(name, "pidof") == 0)
        return pidof(root, argc > 1 ? argv[1] : "", queued);
    return queued;
}
