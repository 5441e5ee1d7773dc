/*
 * Freezes a file's content by copying it into memory and sealing the copy. OpenRegular supplies
 * the descriptor and size that SealedCopy takes, and CopyPath turns the resulting descriptor into
 * a name that can be opened.
 */
#include "platform/sealed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/sys.h"

namespace plat {

namespace {
constexpr std::size_t kBlock = 0x40000;
}  // namespace

int OpenRegular(const char* path, long long* size) {
    return OpenRegularFile(path, false, size);
}

int SealedCopy(int fd, long long size) {
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return -1;
    }
    // Without MFD_ALLOW_SEALING the seals added below would be refused.
    int copy = ::memfd_create("update-verified", MFD_ALLOW_SEALING);
    if (copy < 0) {
        return -1;
    }
    auto* buf = static_cast<char*>(AllocIoBuffer(kBlock));
    long long done = 0;
    bool ok = buf != nullptr;
    while (ok && done < size) {
        // Reads at most one block at a time: 600000 bytes go as 262144, 262144 and 75712.
        std::size_t want = size - done < static_cast<long long>(kBlock)
                               ? static_cast<std::size_t>(size - done)
                               : kBlock;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 before `size` is reached means the file became shorter, and the copy fails.
        ok = n > 0 && WriteAll(copy, buf, static_cast<std::size_t>(n)) == n;
        done += n > 0 ? n : 0;
    }
    char probe;
    // A file longer than its size said has changed since: no copy of it.
    ok = ok && ::read(fd, &probe, 1) == 0;
    std::free(buf);
    if (!ok ||
        ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        // Kept because close may overwrite the reason for the failure.
        int e = errno;
        ::close(copy);
        errno = e;
        return -1;
    }
    return copy;
}

std::string CopyPath(int copyFd) {
    return "/proc/self/fd/" + std::to_string(copyFd);
}

}  // namespace plat
