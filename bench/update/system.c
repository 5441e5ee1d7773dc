/* The mean cost of one shell command run the way the updater runs its own:
 * system(3), which starts /bin/sh -c COMMAND and waits for it.
 *
 *   bench_system COUNT COMMAND      prints the mean milliseconds per call */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: bench_system COUNT COMMAND\n");
        return 2;
    }
    const int count = atoi(argv[1]);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < count; ++i) {
        if (system(argv[2]) != 0) {
            fprintf(stderr, "bench_system: '%s' failed\n", argv[2]);
            return 1;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.3f\n", ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / count);
    return 0;
}
