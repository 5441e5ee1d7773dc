// Reading the update package: the member table, the package CRC over the
// member data, member extraction and the CRC check.
#include "package/package.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {
// Reads the member table of a package, sums the member data with a CRC and copies single members
// out to files. UPDATE_GetFileStruct reads the count, has PKG_CountFits judge it against the file
// size, and only then allocates and fills the table, which the caller owns until
// UPDATE_FreeFileStruct. On the CRC side, PKG_ParseHead cuts the head text into fields,
// PKG_CrcValue turns a CRC text into a number, and UPDATE_CheckFileCrc compares such a number with
// the sum over the data. Nothing is kept between calls.
constexpr const char* kLogUnit = kUnitUpdate;

// Built from single bytes, so neither the host's byte order nor the alignment of p matters. Bytes
// 90 01 00 00 give 0x190, that is 400; FF FF FF FF gives -1.
std::int32_t LoadLe32(const unsigned char* p) {
    std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                      (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    return static_cast<std::int32_t>(v);
}

// Whether `path` names the executable this process runs from.
bool RunsFrom(const char* path) {
    char self[512];
    long n = plat::ReadLink(path::kSelfExe, self, sizeof self);
    // A result that fills the buffer counts as no match, because the path may have been cut.
    return n > 0 && n < static_cast<long>(sizeof self) && std::strcmp(self, path) == 0;
}

}  // namespace

// Writes *count only on success. The two failure codes let UPDATE_GetFileStruct log a failed seek
// apart from a short read.
int PKG_ReadCount(int fd, std::uint32_t* count) {
    if (plat::Seek(fd, static_cast<long long>(kCountOffset)) < 0) {
        return -2;
    }
    unsigned char raw[4] = {};
    if (plat::ReadFull(fd, raw, sizeof raw) != static_cast<long long>(sizeof raw)) {
        return -1;
    }
    *count = static_cast<std::uint32_t>(LoadLe32(raw));
    return 0;
}

// There are (4096 - 2052) / 144 = 14 slots, so a count of 14 passes for any file size, while 15
// needs a file of at least 2160 bytes. The cap on count keeps the byte size in PKG_ReadEntries
// from wrapping where size_t has 32 bits.
bool PKG_CountFits(std::uint32_t count, long long fileSize) {
    if (count == 0 || count > kMaxMemberCount) {
        return false;
    }
    // A table that stays in front of the data may be cut short by the end of
    // the file; a longer one must at least fit in the file.
    return count <= kTableSlots ||
           static_cast<long long>(count) * static_cast<long long>(kMemberSize) <= fileSize;
}

// Needs a count that PKG_CountFits accepted and room for that many entries in members.
int PKG_ReadEntries(int fd, std::uint32_t count, PackageMember* members) {
    std::size_t bytes = std::size_t{count} * kMemberSize;
    std::memset(members, 0, bytes);
    if (plat::Seek(fd, static_cast<long long>(kTableOffset)) < 0) {
        return -1;
    }
    if (plat::ReadFull(fd, members, bytes) < 0) {
        return -1;
    }
    // Entries the file ends in stay zero; a partly read entry keeps its bytes.
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* raw = reinterpret_cast<unsigned char*>(&members[i]);
        // A name that fills all 128 bytes loses its last character here, so string calls stop
        // inside the field.
        members[i].FileName[sizeof members[i].FileName - 1] = '\0';
        // The offsets 128 to 140 mirror the struct layout. Each value is loaded from its own four
        // bytes before they are overwritten, so the conversion can run in place.
        members[i].FileLength = LoadLe32(raw + 128);
        members[i].FileOffset = LoadLe32(raw + 132);
        members[i].FlashOffset = LoadLe32(raw + 136);
        members[i].Reserved = LoadLe32(raw + 140);
    }
    return 0;
}

MemberTable UPDATE_GetFileStruct(const char* pszBinFile) {
    MemberTable table{nullptr, 0};
    int fd = plat::Open(pszBinFile, plat::kRead);
    if (fd < 0) {
        LOG_PRINT("Get patifition failed. BinFile:%s", pszBinFile);
        return table;
    }
    std::uint32_t count = 0;
    int rc = PKG_ReadCount(fd, &count);
    if (rc == -2) {
        LOG_PRINT("lseek image file failed. BinFile:%s", pszBinFile);
        plat::Close(fd);
        return table;
    }
    if (rc != 0 || count == 0) {
        LOG_PRINT("Read image file failed. BinFile:%s", pszBinFile);
        plat::Close(fd);
        return table;
    }
    LOG_PRINT("sub image count %lu", static_cast<unsigned long>(count));
    // Must come before the allocation, whose size follows from the count in the file.
    if (!PKG_CountFits(count, plat::FileSizeFd(fd))) {
        LOG_PRINT("Member count %lu does not fit the package. BinFile:%s",
                  static_cast<unsigned long>(count), pszBinFile);
        plat::Close(fd);
        return table;
    }
    auto* members =
        static_cast<PackageMember*>(std::calloc(std::size_t{count}, sizeof(PackageMember)));
    if (members == nullptr) {
        LOG_PRINT("malloc pstFileStruct failed.");
        plat::Close(fd);
        return table;
    }
    if (PKG_ReadEntries(fd, count, members) != 0) {
        LOG_PRINT("Read image file failed.");
        std::free(members);
        plat::Close(fd);
        return table;
    }
    plat::Close(fd);
    table.Members = members;
    table.Count = count;
    return table;
}

// Pairs with the calloc in UPDATE_GetFileStruct. The reset makes a second call free a null
// pointer, which does nothing, and makes UPDATE_GetMember return nullptr afterwards.
void UPDATE_FreeFileStruct(MemberTable* table) {
    if (table == nullptr) {
        return;
    }
    std::free(table->Members);
    table->Members = nullptr;
    table->Count = 0;
}

// The result points into the table and dangles once the table is freed.
const PackageMember* UPDATE_GetMember(const MemberTable* table, std::uint32_t index) {
    if (table == nullptr || table->Members == nullptr || index >= table->Count) {
        return nullptr;
    }
    return &table->Members[index];
}

// Sums from kDataOffset to the end of the file, so the head, which carries the expected CRC, is
// not part of its own sum. The caller keeps ownership of fd, and *crc is written only on success.
// A file with no data behind that offset yields the start value 0xFFFFFFFF.
int UPDATE_CountFileCrc(int fd, std::uint32_t* crc) {
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    if (buf == nullptr) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    if (plat::Seek(fd, static_cast<long long>(kDataOffset)) < 0) {
        std::printf("lseek packet file failed!\n");
        std::fflush(stdout);
        std::free(buf);
        return -1;
    }
    std::uint32_t value = 0xFFFFFFFFu;
    for (;;) {
        long n = plat::Read(fd, buf, kCopyBufSize);
        if (n < 0) {
            std::printf("read head file failed!\n");
            std::fflush(stdout);
            std::free(buf);
            return -1;
        }
        if (n == 0) {
            break;
        }
        // Each block continues from the previous value, so the sizes the reads return do not
        // change the result.
        value = UPDATE_CrcBlock(buf, static_cast<std::size_t>(n), value);
    }
    std::free(buf);
    *crc = value;
    return 0;
}

int UPDATE_UnpackFile(const char* pszBinFile, std::int32_t fileOffset, std::int32_t fileLength,
                      const char* outPath) {
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    if (buf == nullptr) {
        std::printf("malloc head memery failed!\n");
        std::fflush(stdout);
        return -1;
    }
    int in = plat::Open(pszBinFile, plat::kRead);
    if (in < 0) {
        LOG_PRINT("Get Binfile: %s failed", pszBinFile);
        std::free(buf);
        return -1;
    }
    // Checked before the output is created, so a bad offset leaves an existing file at outPath
    // untouched.
    if (fileOffset < 0 || plat::Seek(in, fileOffset) < 0) {
        LOG_PRINT("lseek image file failed. BinFile:%s", pszBinFile);
        plat::Close(in);
        std::free(buf);
        return -1;
    }
    // The output is a file of this run's own: whatever stood at the name (a
    // link, another user's file) is removed, never written through; it is
    // executable, but writable by nobody else. The running executable is
    // never replaced.
    int out = RunsFrom(outPath) ? -1 : plat::CreateFreshFile(outPath, 0755);
    if (out < 0) {
        LOG_PRINT("open pszUnpackFileName file:%s. fail", outPath);
        plat::Close(in);
        std::free(buf);
        return -1;
    }
    int result = 0;
    // A negative length copies nothing, like a length of 0.
    std::size_t left = fileLength > 0 ? static_cast<std::size_t>(fileLength) : 0;
    while (left > 0) {
        // With full reads, a length of 600000 is copied as 262144, 262144 and 75712 bytes. A
        // shorter read is fine, since left drops by what was read and not by what was asked for.
        std::size_t want = left < kCopyBufSize ? left : kCopyBufSize;
        long n = plat::Read(in, buf, want);
        if (n < 0) {
            LOG_PRINT("read bin file fail");
            result = -1;
            break;
        }
        if (n == 0) {
            break;
        }
        if (plat::WriteAll(out, buf, static_cast<std::size_t>(n)) != n) {
            LOG_PRINT("write new file fail");
            result = -1;
            break;
        }
        left -= static_cast<std::size_t>(n);
    }
    plat::Close(out);
    plat::Close(in);
    std::free(buf);
    return result;
}

int UPDATE_CheckFileCrc(std::uint32_t expected, const char* pszBinFile) {
    int fd = plat::Open(pszBinFile, plat::kRead);
    if (fd < 0) {
        LOG_FILE("open file %s failed!", pszBinFile);
        return -1;
    }
    std::uint32_t computed = 0;
    if (UPDATE_CountFileCrc(fd, &computed) != 0) {
        plat::Close(fd);
        LOG_FILE("Count crc failed!");
        return -1;
    }
    plat::Close(fd);
    return UPDATE_CompareCrc(expected, computed);
}

int UPDATE_CompareCrc(std::uint32_t expected, std::uint32_t computed) {
    LOG_FILE("Read head crc: %u, count file crc: %u.", expected, computed);
    return expected == computed ? 0 : -1;
}

// Start with crc 0 and pass each result back in to continue over further data; a length of 0
// returns crc unchanged. The values are not interchangeable with those of UPDATE_CrcBlock, which
// follows another convention.
std::uint32_t UPDATE_Crc32(std::uint32_t crc, const void* data, std::size_t length) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong value = crc;
    // zlib takes lengths as uInt; feed large blocks in pieces.
    while (length > 0) {
        uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        value = ::crc32(value, p, piece);
        p += piece;
        length -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

// "4294967295" and "-1" both give 0xFFFFFFFF, "4294967296" gives 0, and so does text that does not
// start with a number.
std::uint32_t PKG_CrcValue(const char* crcSum) {
    // Decimal with optional sign, saturating at the 64-bit range; the low
    // 32 bits are the CRC.
    long long v = std::strtoll(crcSum, nullptr, 10);
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
}

// Changes head: each '$' becomes a NUL. "V1$a$V2$123$x" fills the four fields with V1, a, V2 and
// 123, drops x and sets FieldCount to 4. Without any '$' the whole text is InnerVersion and
// FieldCount is 1, even for an empty head.
void PKG_ParseHead(char* head, PackageHead* out) {
    // Fields the head lacks stay empty strings because of this.
    std::memset(out, 0, sizeof *out);
    char* fields[4] = {};
    int n = 0;
    char* p = head;
    while (n < 4) {
        fields[n++] = p;
        char* sep = std::strchr(p, '$');
        if (sep == nullptr) {
            break;
        }
        *sep = '\0';
        p = sep + 1;
    }
    // Split the remaining separators too, as the head is split in place.
    for (char* q = p; n == 4 && (q = std::strchr(q, '$')) != nullptr; ++q) {
        *q = '\0';
    }
    out->FieldCount = n;
    auto copy = plat::CopyCut;
    if (n > 0)
        copy(out->InnerVersion, sizeof out->InnerVersion, fields[0]);
    if (n > 1)
        copy(out->Field1, sizeof out->Field1, fields[1]);
    if (n > 2)
        copy(out->PubVersion, sizeof out->PubVersion, fields[2]);
    if (n > 3)
        copy(out->CrcSum, sizeof out->CrcSum, fields[3]);
}
