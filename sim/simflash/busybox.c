/* The system's tool box: its flashcp and flash_eraseall are this project's
 * own applets, so the call is journaled, may be failed through the status
 * queue, and then runs the built updater with the applet name. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "geometry.h"
#include "standin.h"

#ifndef UPDATE_BINARY_PATH
#error UPDATE_BINARY_PATH must name the built updater
#endif

int main(int argc, char** argv) {
    char root[SF_PATH];
    int queued = standin_call(argv[0], argc - 1, argv + 1, root, sizeof root);
    if (queued != 0)
        return queued;
    if (argc < 2 || (strcmp(argv[1], "flashcp") != 0 && strcmp(argv[1], "flash_eraseall") != 0)) {
        fprintf(stderr, "busybox: applet not found\n");
        return 127;
    }
    char** args = calloc((size_t)argc + 1, sizeof *args);
    if (args == NULL)
        return 1;
    args[0] = (char*)"update";
    for (int i = 1; i < argc; ++i)
        args[i] = argv[i];
    execv(UPDATE_BINARY_PATH, args);
    fprintf(stderr, "busybox: cannot run %s: %s\n", UPDATE_BINARY_PATH, strerror(errno));
    return 127;
}
