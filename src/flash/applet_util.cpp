/*
 * Wraps the platform's file, ioctl and buffer calls for the flash applets so that callers need no
 * error paths: a call that returns has succeeded, since each failure goes through Fail, which
 * never comes back.
 */
#include "flash/applet_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/sys.h"

namespace applet {

void Fail(const char* fmt, ...) {
    std::fputs("update: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(nullptr);
    std::exit(1);
}

int OpenOrDie(const char* path, unsigned mode) {
    int fd = plat::Open(path, mode, 0666);
    if (fd < 0) {
        Fail("can't open '%s' (error %s)\n", path, plat::ErrorText());
    }
    return fd;
}

void SeekOrDie(int fd, unsigned long offset) {
    if (plat::Seek(fd, static_cast<long long>(offset)) < 0) {
        Fail("lseek(%lu) (error %s)\n", offset, plat::ErrorText());
    }
}

void ReadExactOrDie(int fd, void* buf, std::size_t count) {
    char* p = static_cast<char*>(buf);
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked, so the loop requests the rest behind those that
    // arrived. With count 0 nothing is read and the call succeeds.
    while (got < count) {
        long r = plat::Read(fd, p + got, count - got);
        if (r <= 0) {
            // End of file and a read error both stop here; the comparison below turns either into
            // the same failure.
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    if (got != count) {
        Fail("short read\n");
    }
}

void IoctlOrDie(int fd, unsigned long request, void* arg) {
    if (plat::Ioctl(fd, request, arg) < 0) {
        Fail("ioctl %#x failed (error %s)\n", static_cast<unsigned>(request), plat::ErrorText());
    }
}

void* AllocOrDie(std::size_t size) {
    void* p = plat::AllocIoBuffer(size);
    if (p == nullptr) {
        Fail("out-of-memory\n");
    }
    return p;
}

void Progress(const char* label, std::uint32_t x, std::uint32_t y) {
    // 512 of 2048 gives 51200 / 2048 = 25; the test on y avoids a division by zero.
    std::uint32_t percent = y != 0 ? (x * 100u) / y : x * 100u;
    std::printf("\r%s: %lu/%lu (%u%%) ", label, static_cast<unsigned long>(x),
                static_cast<unsigned long>(y), percent);
    std::fflush(nullptr);
}

}  // namespace applet
