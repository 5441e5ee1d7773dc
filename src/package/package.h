// The update package: layout, member table, CRC, extraction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/image_kinds.h"

inline constexpr std::size_t kHeadSize = 256;
inline constexpr std::size_t kCompatSize = 1792;
inline constexpr std::size_t kCountOffset = 2048;
inline constexpr std::size_t kTableOffset = 2052;
inline constexpr std::size_t kDataOffset = 4096;
inline constexpr std::size_t kMemberSize = 144;
inline constexpr std::size_t kCopyBufSize = 0x40000;  // 256 KiB
inline constexpr char kPackageName[] = "Program.bin";

// One member-table entry, as laid out in the file (little-endian).
struct PackageMember {
    char FileName[128];
    std::int32_t FileLength;
    std::int32_t FileOffset;
    std::int32_t FlashOffset;
    std::int32_t Reserved;
};
static_assert(sizeof(PackageMember) == kMemberSize);

// The chip position of a NOR member: the flash writers take the field's 32
// bits as an unsigned number (a partition may start at 2 GiB or beyond).
inline std::uint32_t PKG_FlashOffset(const PackageMember& m) {
    return static_cast<std::uint32_t>(m.FlashOffset);
}

// The member table with its count, so lookups stay inside it.
struct MemberTable {
    PackageMember* Members;
    std::uint32_t Count;
};

// Largest count whose table size, count * 144, fits in 32 bits.
inline constexpr std::uint32_t kMaxMemberCount = 0xFFFFFFFFu / kMemberSize;
// Entries that fit between the table start and the member data.
inline constexpr std::uint32_t kTableSlots = (kDataOffset - kTableOffset) / kMemberSize;

// The head fields, cut to their kept lengths.
struct PackageHead {
    char InnerVersion[129];
    char Field1[33];
    char PubVersion[129];
    char CrcSum[17];
    int FieldCount;  // fields present, at most 4
};
// Splits `head` (NUL-terminated) at every '$' in place and copies the fields.
void PKG_ParseHead(char* head, PackageHead* out);
// The expected CRC of a crcSum text: decimal, saturating at 64 bits, low 32 bits.
std::uint32_t PKG_CrcValue(const char* crcSum);

// Quiet steps of the reader, shared with the package tool.
// Seeks to the count and reads it: 0, -2 seek failed, -1 read failed or short.
int PKG_ReadCount(int fd, std::uint32_t* count);
// Whether a table of `count` entries is acceptable for a file of this size:
// not 0, its size fits in 32 bits, and beyond the slots in front of the data
// the table must fit in the file. Shorter tables read as absent members.
bool PKG_CountFits(std::uint32_t count, long long fileSize);
// Reads `count` entries into `members` (zeroed first); a short read leaves
// the rest zero. 0, or -1 on a seek or read error.
int PKG_ReadEntries(int fd, std::uint32_t count, PackageMember* members);

// Reads the member table; {nullptr, 0} on failure. Free with UPDATE_FreeFileStruct.
MemberTable UPDATE_GetFileStruct(const char* pszBinFile);
void UPDATE_FreeFileStruct(MemberTable* table);
// The entry at `index`, or nullptr when the index is at or beyond the count.
const PackageMember* UPDATE_GetMember(const MemberTable* table, std::uint32_t index);

// CRC-32/MPEG-2 of the package data.
std::uint32_t UPDATE_CrcBlock(const void* data, std::size_t length, std::uint32_t crc);
int UPDATE_CountFileCrc(int fd, std::uint32_t* crc);
int UPDATE_UnpackFile(const char* pszBinFile, std::int32_t fileOffset, std::int32_t fileLength,
                      const char* outPath);
int UPDATE_CheckFileCrc(std::uint32_t expected, const char* pszBinFile);
// The comparison and log line of the CRC check: 0 equal, -1 not.
int UPDATE_CompareCrc(std::uint32_t expected, std::uint32_t computed);

// zlib-convention CRC-32 (boot environment).
std::uint32_t UPDATE_Crc32(std::uint32_t crc, const void* data, std::size_t length);
