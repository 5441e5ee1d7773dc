/* qemu-run-ARCH: the handler that scripts/arm-userns registers for programs
 * of another architecture in its private binfmt_misc instance. With the P
 * flag the kernel starts it as
 *
 *   qemu-run-ARCH PROGRAM ARGV0 ARG...
 *
 * and it runs qemu-ARCH on PROGRAM with ARGV0 and the arguments.
 *
 * It is linked statically so that no loader of the host reads LD_PRELOAD on
 * the way: the preloaded libraries of a simulated recorder (simulated flash,
 * time scaling) are meant for the emulated program, not for the emulator.
 * The emulator runs without LD_PRELOAD and hands it to the program's own
 * environment, where the target's loader reads it (with $LIB naming the
 * target's library directory). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    const char* self = strrchr(argv[0], '/');
    self = self ? self + 1 : argv[0];
    static const char prefix[] = "qemu-run-";
    if (strncmp(self, prefix, sizeof prefix - 1) != 0 || argc < 3) {
        fprintf(stderr, "%s: started as the binfmt_misc handler only (flag P)\n", self);
        return 126;
    }
    char qemu[64];
    if (snprintf(qemu, sizeof qemu, "/usr/bin/qemu-%s", self + sizeof prefix - 1) >=
        (int)sizeof qemu)
        return 126;

    /* qemu takes -E VAR=VALUE as a comma-separated list. */
    const char* preload = getenv("LD_PRELOAD");
    char* set = NULL;
    if (preload && *preload) {
        if (strchr(preload, ',')) {
            fprintf(stderr, "%s: LD_PRELOAD with a comma cannot be handed on: %s\n", self, preload);
            return 126;
        }
        set = malloc(strlen(preload) + sizeof "LD_PRELOAD=");
        if (!set)
            return 126;
        strcpy(set, "LD_PRELOAD=");
        strcat(set, preload);
    }
    unsetenv("LD_PRELOAD");

    /* ARGV0 [-E LD_PRELOAD=...] -0 ARGV0 PROGRAM ARG..., run as qemu-ARCH */
    char** args = calloc((size_t)argc + 6, sizeof *args);
    if (!args)
        return 126;
    int n = 0;
    /* qemu's own argv[0] is the program's: /proc/PID/cmdline then starts
     * with it, as for the program on the recorder. */
    args[n++] = argv[2];
    if (set) {
        args[n++] = "-E";
        args[n++] = set;
    }
    args[n++] = "-0";
    args[n++] = argv[2];
    args[n++] = argv[1];
    for (int i = 3; i < argc; ++i)
        args[n++] = argv[i];
    args[n] = NULL;
    /* The kernel names a process after the file it starts (ps, pidof and
     * /proc/PID/comm show that name): start qemu through a link named like
     * the program, in names/ beside this handler, so that the emulated
     * program keeps its own name as under a plain handler. */
    const char* prog = strrchr(argv[1], '/');
    prog = prog ? prog + 1 : argv[1];
    char link[4096];
    int dirLen = (int)(self - argv[0]);
    if (*prog != '\0' && strcmp(prog, ".") != 0 && strcmp(prog, "..") != 0 &&
        snprintf(link, sizeof link, "%.*snames", dirLen, argv[0]) < (int)sizeof link) {
        mkdir(link, 0755);
        size_t len = strlen(link);
        if (snprintf(link + len, sizeof link - len, "/%s", prog) < (int)(sizeof link - len)) {
            if (symlink(qemu, link) == 0 || errno == EEXIST)
                execve(link, args, environ);
        }
    }
    execve(qemu, args, environ);
    fprintf(stderr, "%s: %s: %s\n", self, qemu, strerror(errno));
    return 127;
}
