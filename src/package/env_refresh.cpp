// Boot-loader environment refresh. The boot loader keeps its environment in
// two copies, the main one on /dev/mtd2 and the backup on /dev/mtd7, each a
// region of S bytes that starts with a CRC-32 of the other S - 4 bytes. When
// the new boot loader expects a different S on certain devices, both copies
// are rewritten with their CRC words computed over S; the data stays as it is.
//
// The copies are rewritten one at a time, each erased and written before the
// other is erased, so that at every moment one of them holds the environment
// under a valid CRC (for the old size or the new): a power cut costs at most
// the copy being rewritten, and the next refresh restores that copy from the
// other one. A copy that holds no valid environment (erased, or cut off in
// the middle of its write) never gets a CRC over what it holds: it takes the
// other copy's data, and it is rewritten first. When neither copy holds
// anything, nothing is erased. A failure once an erase has been asked for
// writes the copies back as they were, the failing one first.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "package/decision.h"
#include "package/identity.h"
#include "package/package.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {

constexpr const char* kLogUnit = kUnitUpdate;

constexpr std::uint32_t kEnvBufferSize = 0x80000;  // allocated whatever S is
constexpr std::uint32_t kEnvSizeLarge = 0x80000;
constexpr std::uint32_t kEnvSizeSmall = 0x20000;
constexpr std::uint32_t kCrcSize = 4;

// Device inner versions whose environment may need the refresh, compared
// over their first 15 characters, and the board types left out.
constexpr const char* kEnvDesignations[] = {"QKTLM510P007D17", "WHSZK520P004D21"};
constexpr std::size_t kDesignationCompare = 15;
constexpr const char* kExcludedBoards[] = {"HDX-M700-T24:A1-Q", "HDX-M700-T24:A2-Q"};
constexpr std::size_t kBoardCompare = 19;

struct FLASH_ERASE_INFO_S {
    std::uint32_t start;
    std::uint32_t length;
};

// The two characters of `text` at `pos` compared as a text with `pair`.
// Characters beyond the end of `text` count as its terminator.
int ComparePair(const char* text, std::size_t pos, const char* pair) {
    std::size_t len = strnlen(text, kVersionSize);
    char two[3] = {};
    for (std::size_t i = 0; i < 2 && pos + i < len; ++i) {
        two[i] = text[pos + i];
    }
    return std::strncmp(two, pair, 2);
}

// The image goes with the 128 KiB environment when the number pair after
// its type pair (positions 3-4) is above 22, or is 22 with a P segment
// (positions 6-7) of 15 or above; otherwise with the 512 KiB one.
bool ImageHasSmallEnv() {
    int m = ComparePair(ImagePubVersion, 3, "22");
    return m > 0 || (m == 0 && ComparePair(ImagePubVersion, 6, "15") >= 0);
}

std::uint32_t EnvSize() {
    return ImageHasSmallEnv() ? kEnvSizeSmall : kEnvSizeLarge;
}

// Everything the refresh holds; released on every return.
struct EnvWork {
    unsigned char* env = nullptr;
    unsigned char* bakenv = nullptr;
    FLASH_ERASE_INFO_S* erase = nullptr;
    int envFd = -1;
    int bakFd = -1;

    EnvWork() = default;
    EnvWork(const EnvWork&) = delete;
    EnvWork& operator=(const EnvWork&) = delete;
    ~EnvWork() {
        std::free(env);
        std::free(bakenv);
        std::free(erase);
        if (envFd >= 0) {
            plat::Close(envFd);
        }
        if (bakFd >= 0) {
            plat::Close(bakFd);
        }
    }
};

// One environment copy as read from flash: its device, its buffer, the CRC
// word it had, what it held and whether its erase was asked for (from then
// on the flash may no longer hold it).
struct EnvCopy {
    const char* device;
    const char* name;
    bool isMain;
    int fd;
    unsigned char* buf;
    unsigned char oldCrc[4];
    bool valid;     // the CRC word fits the data for one of the two sizes
    bool erased;    // the S bytes read back erased
    bool restored;  // takes the other copy's data: nothing of its own to put back
    bool touched;
};
// Size of a partition: what the MTD driver reports, else the file size.
long long PartitionSize(int fd) {
    plat::MtdInfo info;
    if (plat::MtdGetInfo(fd, &info) == 0) {
        return static_cast<long long>(info.size);
    }
    return plat::FileSizeFd(fd);
}

// A partition shorter than the environment would be erased and written
// beyond its end; it is refused before anything is touched.
bool FitsEnv(int fd, const char* name, std::uint32_t size) {
    long long have = PartitionSize(fd);
    if (have < 0) {
        LOG_PRINT("Failed to get the size of %s", name);
        return false;
    }
    if (have < static_cast<long long>(size)) {
        LOG_PRINT("%s holds 0x%llx bytes, less than the environment size 0x%x; nothing erased",
                  name, have, size);
        return false;
    }
    return true;
}

void StoreCrc(unsigned char* buf, std::uint32_t size) {
    std::uint32_t crc = UPDATE_Crc32(0, buf + kCrcSize, size - kCrcSize);
    buf[0] = static_cast<unsigned char>(crc);
    buf[1] = static_cast<unsigned char>(crc >> 8);
    buf[2] = static_cast<unsigned char>(crc >> 16);
    buf[3] = static_cast<unsigned char>(crc >> 24);
}

// Seeks to 0; 0, or the seek's result.
int Rewind(int fd) {
    long long r = plat::Seek(fd, 0);
    if (r != 0) {
        LOG_PRINT("Failed to opt file postion");
        return static_cast<int>(r);
    }
    return 0;
}

// Writes the region; 0, the negative write result, or -1 for a short write.
int WriteRegion(int fd, const unsigned char* buf, std::uint32_t size, const char* what) {
    long r = plat::WriteAll(fd, buf, size);
    if (r < 0) {
        LOG_PRINT("Failed to wirte %s", what);
        return static_cast<int>(r);
    }
    if (r != static_cast<long>(size)) {
        LOG_PRINT("Failed to wirte %s: 0x%lx of 0x%x bytes written", what, r, size);
        return -1;
    }
    return 0;
}

// Puts a copy back as it was read: its old CRC word, a fresh erase of the
// region and the buffer written again. 0, or the failing call's result.
int WriteBack(EnvCopy* copy, std::uint32_t size) {
    std::memcpy(copy->buf, copy->oldCrc, kCrcSize);
    int r = plat::MtdErase(copy->fd, 0, size);
    if (r != 0) {
        LOG_PRINT("Failed to erase %s again to write it back, lRet=%d", copy->device, r);
        return r;
    }
    if ((r = Rewind(copy->fd)) != 0) {
        return r;
    }
    if ((r = WriteRegion(copy->fd, copy->buf, size, copy->name)) != 0) {
        LOG_PRINT("Failed to write back %s", copy->device);
        return r;
    }
    LOG_PRINT("%s written back as it was", copy->device);
    return 0;
}

// After a failure from the first erase on: the copies are written back from
// their buffers in the reverse order of their rewrite (the failing one
// first), each only while the one put back before it holds its data again,
// so that a copy that is the last valid one is never erased. A copy that was
// restored from the other held nothing worth putting back. Returns `failure`.
int Undo(EnvCopy* const* order, std::size_t n, std::uint32_t size, int failure) {
    for (std::size_t i = n; i-- > 0;) {
        EnvCopy* c = order[i];
        if (!c->touched || c->restored) {
            continue;
        }
        if (WriteBack(c, size) != 0) {
            break;
        }
    }
    return failure;
}

// Whether the CRC word of `buf` fits its first `size` bytes.
bool CrcFits(const unsigned char* buf, std::uint32_t size) {
    std::uint32_t crc = UPDATE_Crc32(0, buf + kCrcSize, size - kCrcSize);
    std::uint32_t stored =
        static_cast<std::uint32_t>(buf[0]) | static_cast<std::uint32_t>(buf[1]) << 8 |
        static_cast<std::uint32_t>(buf[2]) << 16 | static_cast<std::uint32_t>(buf[3]) << 24;
    return crc == stored;
}

bool ReadsErased(const unsigned char* buf, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) {
        if (buf[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// Erases one copy and writes it with its CRC over S. 0, or the failing
// call's result.
int Rewrite(EnvCopy* c, std::uint32_t size) {
    c->touched = true;
    int r = plat::MtdErase(c->fd, 0, size);
    if (r != 0) {
        if (c->isMain) {
            LOG_PRINT("Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", 0u, size, r);
        } else {
            LOG_PRINT("BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", 0u, size,
                      r);
        }
        return r;
    }
    StoreCrc(c->buf, size);
    if ((r = Rewind(c->fd)) != 0) {
        return r;
    }
    return WriteRegion(c->fd, c->buf, size, c->name);
}

}  // namespace

int UPDATE_NeedUpdateEnv() {
    char ubootRev[kVersionSize] = {};
    char boardType[kVersionSize] = {};
    UPDATE_GetUbootRev(ubootRev);
    UPDATE_GetBoardType(boardType);

    bool listed = false;
    for (const char* designation : kEnvDesignations) {
        if (std::strncmp(DeviceInnerVersion, designation, kDesignationCompare) == 0) {
            listed = true;
        }
    }
    if (!listed) {
        return 0;
    }
    for (const char* excluded : kExcludedBoards) {
        if (std::strncmp(boardType, excluded, kBoardCompare) == 0) {
            return 0;
        }
    }
    if (!ImageHasSmallEnv()) {
        LOG_PRINT("Image need to update env");
        return 1;
    }
    if (ComparePair(ubootRev, 2, "58") < 0) {
        LOG_PRINT("Local need to update env");
        return 1;
    }
    return 0;
}

int UPDATE_UpdateEnvCrc() {
    const std::uint32_t size = EnvSize();
    const std::uint32_t otherSize = size == kEnvSizeSmall ? kEnvSizeLarge : kEnvSizeSmall;
    EnvWork w;
    w.env = static_cast<unsigned char*>(plat::AllocIoBuffer(kEnvBufferSize));
    if (w.env == nullptr) {
        LOG_PRINT("malloc environment failed.");
        return -1;
    }
    w.bakenv = static_cast<unsigned char*>(plat::AllocIoBuffer(kEnvBufferSize));
    if (w.bakenv == nullptr) {
        LOG_PRINT("malloc environment_bak failed.");
        return -1;
    }
    w.erase = static_cast<FLASH_ERASE_INFO_S*>(std::malloc(sizeof(FLASH_ERASE_INFO_S)));
    if (w.erase == nullptr) {
        LOG_PRINT("malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    std::memset(w.env, 0, kEnvBufferSize);
    std::memset(w.bakenv, 0, kEnvBufferSize);
    std::memset(w.erase, 0, sizeof *w.erase);

    const unsigned mode = plat::kRead | plat::kWrite | plat::kSync;
    w.envFd = plat::Open(plat::Dev(path::kMtd2), mode);
    if (w.envFd < 0) {
        LOG_PRINT("Failed to open %s", path::kMtd2);
        return -1;
    }
    w.bakFd = plat::Open(plat::Dev(path::kMtd7), mode);
    if (w.bakFd < 0) {
        LOG_PRINT("Failed to open %s", path::kMtd7);
        return -1;
    }
    if (!FitsEnv(w.envFd, path::kMtd2, size) || !FitsEnv(w.bakFd, path::kMtd7, size)) {
        return -1;
    }

    // Each copy is read as far as either size reaches inside its partition,
    // so that a copy still valid for the other size is recognised.
    EnvCopy copies[2] = {
        {path::kMtd2, "env", true, w.envFd, w.env, {}, false, false, false, false},
        {path::kMtd7, "bakenv", false, w.bakFd, w.bakenv, {}, false, false, false, false}};
    const char* readFailure[2] = {"Env Failed to read flash", "BakEnv Failed to read flash"};
    for (int i = 0; i < 2; ++i) {
        EnvCopy& c = copies[i];
        int ret = Rewind(c.fd);
        if (ret != 0) {
            return ret;
        }
        long long have = PartitionSize(c.fd);
        std::uint32_t want = size > otherSize ? size : otherSize;
        if (have < static_cast<long long>(want)) {
            want = size;
        }
        if (plat::ReadFull(c.fd, c.buf, want) < 0) {
            LOG_PRINT("%s", readFailure[i]);
            return -1;
        }
        std::memcpy(c.oldCrc, c.buf, kCrcSize);
        c.valid = CrcFits(c.buf, size) || (want >= otherSize && CrcFits(c.buf, otherSize));
        c.erased = ReadsErased(c.buf, size);
    }
    int ret = 0;
    if ((ret = Rewind(w.envFd)) != 0 || (ret = Rewind(w.bakFd)) != 0) {
        return ret;
    }

    if (copies[0].erased && copies[1].erased) {
        LOG_PRINT("Neither %s nor %s holds an environment; nothing erased", path::kMtd2,
                  path::kMtd7);
        return -1;
    }

    // Which copy goes first, and where each one's data comes from.
    EnvCopy* order[2] = {&copies[0], &copies[1]};
    for (int i = 0; i < 2; ++i) {
        EnvCopy& c = copies[i];
        EnvCopy& other = copies[1 - i];
        bool replace = (!c.valid && other.valid) || (c.erased && !other.erased && !other.valid);
        if (!replace) {
            continue;
        }
        LOG_PRINT("%s %s: restored from %s", c.device,
                  c.erased ? "reads erased" : "holds no valid environment", other.device);
        std::memcpy(c.buf + kCrcSize, other.buf + kCrcSize, size - kCrcSize);
        c.restored = true;
        order[0] = &c;
        order[1] = &other;
        break;
    }

    // Each copy keeps its own data (or takes the other's, above); only its
    // CRC word is recomputed. One copy is erased and written at a time.
    w.erase->start = 0;
    w.erase->length = size;
    for (std::size_t i = 0; i < 2; ++i) {
        if ((ret = Rewrite(order[i], size)) != 0) {
            return Undo(order, i + 1, size, ret);
        }
    }
    return 0;
}
