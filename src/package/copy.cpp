// The one read of the package into a private copy (see copy.h).
#include "package/copy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/signature.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

// The CRC and signature check of the piece of the package at `offset`.
void CheckPiece(PackageCopy* copy, SignatureCheck* check, const char* what, unsigned char* buf,
                std::size_t n, unsigned long long offset) {
    if (offset == 0) {
        std::size_t head = n < sizeof copy->Head ? n : sizeof copy->Head;
        std::memcpy(copy->Head, buf, head);
        UPDATE_SignatureStart(check, buf, n < kHeadSize ? n : kHeadSize, what);
    }
    if (offset + n > kDataOffset) {
        std::size_t from =
            offset >= kDataOffset ? 0 : static_cast<std::size_t>(kDataOffset - offset);
        copy->Crc = UPDATE_CrcBlock(buf + from, n - from, copy->Crc);
    }
    // Last: the signature check blanks its field in the buffer.
    UPDATE_SignatureAdd(check, buf, n, offset);
}

// The one pass over the package: reads `in` from its start in blocks, copies
// each into `out` (unless -1), computes the CRC and the signature check, and
// with `consume` gives the read pages of `in` back. The bytes read, or -2
// when reading fails, -3 when writing the copy fails (logged); the
// signature's verdict in copy->Signature.
long long Pass(int in, int out, bool consume, const char* what, unsigned char* buf,
               PackageCopy* copy) {
    copy->Crc = 0xFFFFFFFFu;
    SignatureCheck check;
    long long result = 0;
    unsigned long long offset = 0;
    if (plat::Seek(in, 0) != 0) {
        LOG_PRINT("read %s failed: %s", what, plat::ErrorText());
        result = -2;
    }
    while (result == 0) {
        long long n = plat::ReadFull(in, buf, kCopyBufSize);
        if (n <= 0) {
            if (n < 0) {
                LOG_PRINT("read %s failed at %llu: %s", what, offset, plat::ErrorText());
                result = -2;
            }
            break;
        }
        std::size_t got = static_cast<std::size_t>(n);
        if (out >= 0 && plat::WriteAll(out, buf, got) != n) {
            LOG_PRINT("package copy cannot be made: %s", plat::ErrorText());
            result = -3;
            break;
        }
        CheckPiece(copy, &check, what, buf, got, offset);
        if (consume) {
            plat::PunchHole(in, static_cast<long long>(offset), n);
        }
        offset += got;
    }
    if (offset == 0) {
        UPDATE_SignatureStart(&check, buf, 0, what);
    }
    copy->Signature = UPDATE_SignatureEnd(&check);
    return result != 0 ? result : static_cast<long long>(offset);
}

void NameCopy(PackageCopy* copy) {
    std::snprintf(copy->Path, sizeof copy->Path, "/proc/self/fd/%d", copy->Fd);
}

}  // namespace

int PKG_TakeCopy(const char* source, bool consume, PackageCopy* copy) {
    *copy = PackageCopy{};
    long long size = 0;
    int in = plat::OpenRegularFile(source, consume, &size);
    if (in < 0) {
        LOG_PRINT("open package %s failed: %s", source, plat::ErrorText());
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    int out = buf != nullptr ? plat::CreatePrivateCopy(plat::Dev(path::kTmp)) : -1;
    if (out < 0) {
        LOG_PRINT("package copy cannot be made: %s", plat::ErrorText());
        std::free(buf);
        plat::Close(in);
        return -3;
    }
    long long read = Pass(in, out, consume, source, buf, copy);
    int result = read < 0 ? static_cast<int>(read) : 0;
    int signature = copy->Signature;
    std::free(buf);
    if (result == 0 && read != size) {
        LOG_PRINT("package %s changed while read (%lld bytes, %lld read)", source, size, read);
        result = -2;
    }
    if (result == 0 && plat::SealPrivateCopy(out) != 0) {
        LOG_PRINT("package copy cannot be sealed: %s", plat::ErrorText());
        result = -3;
    }
    plat::Close(in);
    if (consume) {
        plat::RemoveName(source);
    }
    if (result != 0 || plat::PlaceInheritedAt(out, out) != 0) {
        plat::Close(out);
        return result != 0 ? result : -3;
    }
    copy->Fd = out;
    copy->Size = size;
    copy->Signature = signature;
    NameCopy(copy);
    return 0;
}

int PKG_AdoptCopy(PackageCopy* copy) {
    *copy = PackageCopy{};
    if (!plat::IsOpenFd(kPackageCopyFd)) {
        return 1;
    }
    if (!plat::IsPrivateCopy(kPackageCopyFd)) {
        LOG_PRINT("descriptor %d is not a sealed package copy: not used", kPackageCopyFd);
        return -2;
    }
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    if (buf == nullptr) {
        LOG_PRINT("malloc head memery failed!");
        return -2;
    }
    // The copy's descriptor shares its file position with the launching
    // updater's, which waits meanwhile and reads its copy only by name.
    long long read = Pass(kPackageCopyFd, -1, false, "the package copy", buf, copy);
    std::free(buf);
    if (read < 0) {
        return -2;
    }
    copy->Fd = kPackageCopyFd;
    copy->Size = read;
    copy->Adopted = true;
    NameCopy(copy);
    LOG_FILE("package copy received at descriptor %d, %lld bytes", copy->Fd, copy->Size);
    return 0;
}

int PKG_HandOverCopy(const PackageCopy* copy) {
    if (copy->Fd < 0) {
        return -1;
    }
    if (copy->Fd == kPackageCopyFd) {
        return 0;
    }
    if (plat::PlaceInheritedAt(copy->Fd, kPackageCopyFd) != 0) {
        LOG_PRINT("package copy cannot be handed over at descriptor %d: %s", kPackageCopyFd,
                  plat::ErrorText());
        return -1;
    }
    return 0;
}

void PKG_TakeBackCopy(const PackageCopy* copy) {
    if (copy->Fd != kPackageCopyFd && plat::IsOpenFd(kPackageCopyFd)) {
        plat::Close(kPackageCopyFd);
    }
}

void PKG_ReleaseCopy(PackageCopy* copy) {
    if (copy->Fd >= 0) {
        plat::Close(copy->Fd);
    }
    *copy = PackageCopy{};
}
