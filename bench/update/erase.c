/* The plainest erase of a whole MTD device: one MEMERASE per erase block,
 * bad NAND blocks skipped, nothing printed. The I/O bound of
 * bench/update/run.sh erases with it.
 *
 *   bench_erase DEVICE */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: bench_erase DEVICE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    struct mtd_info_user info;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) {
        fprintf(stderr, "bench_erase: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (unsigned int at = 0; at < info.size; at += info.erasesize) {
        long long pos = at;
        if (ioctl(fd, MEMGETBADBLOCK, &pos) > 0)
            continue;
        struct erase_info_user e = {at, info.erasesize};
        if (ioctl(fd, MEMERASE, &e) != 0) {
            fprintf(stderr, "bench_erase: erase at 0x%x: %s\n", at, strerror(errno));
            return 1;
        }
    }
    close(fd);
    return 0;
}
