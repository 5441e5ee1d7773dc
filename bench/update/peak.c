/* Runs a command and reports the memory of every process image in its tree:
 * the peak resident set (VmHWM) read when the image ends — at the process's
 * exit or at its next execve — and the private and shared pages resident at
 * that moment (smaps_rollup). Threads count with their process.
 *
 *   bench_peak REPORT COMMAND [ARG]...
 *
 * REPORT receives one line per image:
 * "NAME<TAB>HWM<TAB>PRIVATE<TAB>SHARED<TAB>START<TAB>END<TAB>KIND" (KiB;
 * START and END in seconds since the command started: the image's execve,
 * or the fork of a copy of its parent, and its end; KIND "exec" for an image
 * of its own, "fork" for a copy of its parent's); NAME is the base name of argv[0],
 * followed by argv[1] when that names an applet (a word not starting with
 * '-') of the updater or the tool box. The exit status is the command's. The
 * images are followed with ptrace and a seccomp filter that stops only at
 * execve, so the command runs at nearly full speed. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROCS 4096

struct proc {
    pid_t pid;
    int named;    /* has a name: its own image, or a copy of its parent's */
    int own;      /* runs an image of its own (after an execve) */
    int seen;     /* its first stop was taken */
    int pending;  /* snap holds the image's figures at an execve */
    long snap[3]; /* peak, private, shared (KiB) */
    double start; /* when the image began (seconds since the command started) */
    char name[96];
};

static struct proc g_procs[MAX_PROCS];
static FILE* g_report;
static struct timespec g_t0;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)(t.tv_sec - g_t0.tv_sec) + (double)(t.tv_nsec - g_t0.tv_nsec) / 1e9;
}

static struct proc* find(pid_t pid, int create) {
    struct proc* free_slot = NULL;
    for (int i = 0; i < MAX_PROCS; ++i) {
        if (g_procs[i].pid == pid)
            return &g_procs[i];
        if (g_procs[i].pid == 0 && free_slot == NULL)
            free_slot = &g_procs[i];
    }
    if (!create || free_slot == NULL)
        return NULL;
    memset(free_slot, 0, sizeof *free_slot);
    free_slot->pid = pid;
    free_slot->start = now();
    return free_slot;
}

static long field(const char* text, const char* key) {
    const char* p = strstr(text, key);
    return p != NULL ? strtol(p + strlen(key), NULL, 10) : 0;
}

static size_t slurp(const char* path, char* buf, size_t size) {
    FILE* f = fopen(path, "re");
    if (f == NULL)
        return 0;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return n;
}

/* Whether pid leads its thread group (threads share their process's memory). */
static int is_leader(pid_t pid) {
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (slurp(path, text, sizeof text) == 0)
        return 0;
    return field(text, "\nTgid:") == pid;
}

/* The image's peak and its private and shared pages now; 0 when it cannot
 * be read or is no process image of its own. */
static int measure(struct proc* p, long out[3]) {
    if (!p->named || !is_leader(p->pid))
        return 0;
    char path[64], status[4096], rollup[4096];
    snprintf(path, sizeof path, "/proc/%d/status", p->pid);
    if (slurp(path, status, sizeof status) == 0)
        return 0;
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", p->pid);
    slurp(path, rollup, sizeof rollup);
    out[0] = field(status, "\nVmHWM:");
    out[1] = field(rollup, "\nPrivate_Clean:") + field(rollup, "\nPrivate_Dirty:");
    out[2] = field(rollup, "\nShared_Clean:") + field(rollup, "\nShared_Dirty:");
    return 1;
}

static void report(const struct proc* p, const long v[3]) {
    fprintf(g_report, "%s\t%ld\t%ld\t%ld\t%.6f\t%.6f\t%s\n", p->name, v[0], v[1], v[2], p->start,
            now(), p->own ? "exec" : "fork");
}

static void name_image(struct proc* p) {
    char path[64], cmd[4096];
    snprintf(path, sizeof path, "/proc/%d/cmdline", p->pid);
    size_t n = slurp(path, cmd, sizeof cmd);
    const char* arg0 = cmd;
    const char* arg1 = n > strlen(cmd) + 1 ? cmd + strlen(cmd) + 1 : "";
    const char* base = strrchr(arg0, '/');
    base = base != NULL ? base + 1 : arg0;
    int applets = strcmp(base, "update") == 0 || strcmp(base, "memupdate") == 0 ||
                  strcmp(base, "busybox") == 0;
    if (applets && arg1[0] != '\0' && arg1[0] != '-')
        snprintf(p->name, sizeof p->name, "%s %s", base, arg1);
    else
        snprintf(p->name, sizeof p->name, "%s", base);
    p->named = 1;
    p->own = 1;
}

static void install_filter(void) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("bench_peak: seccomp");
        _exit(126);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench_peak REPORT COMMAND [ARG]...\n");
        return 2;
    }
    g_report = fopen(argv[1], "we");
    if (g_report == NULL) {
        perror(argv[1]);
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &g_t0);
    pid_t root = fork();
    if (root < 0) {
        perror("fork");
        return 2;
    }
    if (root == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        install_filter();
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int st;
    if (waitpid(root, &st, 0) != root || !WIFSTOPPED(st)) {
        fprintf(stderr, "bench_peak: the command did not stop for tracing\n");
        return 2;
    }
    ptrace(PTRACE_SETOPTIONS, root, NULL,
           (void*)(long)(PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                         PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_TRACESECCOMP |
                         PTRACE_O_EXITKILL));
    find(root, 1)->seen = 1;
    ptrace(PTRACE_CONT, root, NULL, NULL);
    int rootStatus = 2;
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        struct proc* p = find(pid, 1);
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (pid == root)
                rootStatus = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            if (p != NULL)
                p->pid = 0;
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        int deliver = 0;
        if (p == NULL) {
            /* More processes at once than the table holds: follow, not record. */
        } else if (event == PTRACE_EVENT_EXIT) {
            long v[3];
            if (measure(p, v))
                report(p, v);
        } else if (event == PTRACE_EVENT_SECCOMP) {
            /* The image ends here if this execve succeeds (a search along
             * PATH may try several). */
            p->pending = measure(p, p->snap);
        } else if (event == PTRACE_EVENT_EXEC) {
            if (p->pending)
                report(p, p->snap);
            p->pending = 0;
            name_image(p);
            p->start = now();
        } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                   event == PTRACE_EVENT_CLONE) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, NULL, &child);
            struct proc* c = find((pid_t)child, 1);
            /* A copy of the parent until it runs an image of its own (which
             * it may have done already: its stops can come first). */
            if (c != NULL && !c->own && p->named) {
                snprintf(c->name, sizeof c->name, "%s", p->name);
                c->named = event != PTRACE_EVENT_VFORK;
            }
        } else if (event == 0 && sig == SIGSTOP && !p->seen) {
            /* The first stop of a newly followed process. */
        } else if (event == 0) {
            deliver = sig;
        }
        if (p != NULL)
            p->seen = 1;
        ptrace(PTRACE_CONT, pid, NULL, (void*)(long)deliver);
    }
    fclose(g_report);
    return rootStatus;
}
