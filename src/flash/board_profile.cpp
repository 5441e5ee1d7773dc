/*
 * Holds the flash layout of nine boards as constant-initialized tables and picks one of them by
 * key. Selection looks the key up in two indexes, one for the image slots and one for the
 * partition map, joins the two results and hands out the profile. The slot device lookup and the
 * NOR unlock work from CurrentBoard instead, which nothing here assigns: it has to be pointed at a
 * selected profile first, and until then they return nullptr or do nothing. The remaining services
 * prepare the running system for flash writes by counting MTD devices and stopping the JFFS2
 * collector threads.
 */
#include "flash/board_profile.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

// Index 0 is also a real member index (slot 1 of board 0 uses it), so only the null Device marks a
// slot as empty. Test Device, not MemberIndex.
constexpr ImageSlot N = {0, nullptr};  // member index 0, no device

// clang-format off
BoardProfile Profiles[9] = {
    // 0: NAND, 128 MiB
    {1, FLASH_KIND_NAND, 0xff,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd7}, N, N, N, N, N, N},
     nullptr},
    // 1
    {1, FLASH_KIND_NAND, 0x1f,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      N, {9, path::kMtd6}, N, N, N, N, N, N},
     nullptr},
    // 2
    {1, FLASH_KIND_NAND, 0x1f,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd7}, N, N, N, N, N, N},
     nullptr},
    // 3: NOR with slave board
    {0, FLASH_KIND_NOR, 0x7ff,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd8}, {1, path::kMtd2}, {7, path::kMtd2}, {11, path::kMtd9},
      {12, path::kMtd10}, {13, path::kMtd11}, N},
     nullptr},
    // 4: NOR
    {1, FLASH_KIND_NOR, 0xff,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd7}, {9, path::kMtd8}, {1, path::kMtd2}, {7, path::kMtd2}, N, N, N, N},
     nullptr},
    // 5: NOR, disk partitions
    {1, FLASH_KIND_NOR, 0x107f,
     {{0, path::kParttable}, {1, path::kSda1}, {10, path::kBootlogoZh}, {2, path::kSda7},
      {3, path::kSda3}, {4, path::kSda8}, {5, path::kSda6}, N, {6, path::kBootlogoEn},
      {7, path::kBootlogoNon}, N, {14, path::kSda5}, N, N},
     nullptr},
    // 6: NAND with TV configuration
    {1, FLASH_KIND_NAND, 0x8ff,
     {N, {0, path::kMtd1}, N, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd7}, N, N, N, N, N, {14, path::kMtd9}},
     nullptr},
    // 7: NAND with slave board
    {1, FLASH_KIND_NAND, 0x7ff,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd8}, {1, path::kMtd2}, {7, path::kMtd2}, {11, path::kMtd9},
      {12, path::kMtd10}, {13, path::kMtd11}, N},
     nullptr},
    // 8
    {1, FLASH_KIND_NAND, 0xff,
     {N, {0, path::kMtd1}, {1, path::kMtd2}, {2, path::kMtd3}, {3, path::kMtd4}, {4, path::kMtd5},
      {5, path::kMtd6}, {9, path::kMtd7}, N, N, N, N, N, N},
     nullptr},
};

// clang-format on

constexpr PartitionEntry Z = {"", 0, 0, 0, 0};
// Builds one map entry in a constant expression, so the maps need no start-up code. Flag is 1
// unless the entry passes its own value.
constexpr PartitionEntry P(const char* name, std::uint32_t off, std::uint32_t size,
                           std::uint32_t erase, std::uint32_t flag = 1) {
    PartitionEntry e{};
    // At most 15 characters are copied into the zeroed 16-byte Name, so a terminator always
    // remains. "bootlogo_non.gz" has exactly 15 and just fits; a longer name would be cut
    // silently.
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) {
        e.Name[i] = name[i];
    }
    e.Offset = off;
    e.Size = size;
    e.EraseSize = erase;
    e.Flag = flag;
    return e;
}
constexpr std::uint32_t E2 = 0x20000;  // 128 KiB erase blocks
constexpr std::uint32_t E1 = 0x10000;  // 64 KiB erase blocks

// clang-format off
constexpr PartitionMap Maps[9] = {
    // 0
    {{P("chip", 0, 0x8000000, E2), P("uboot", 0, 0xc0000, E2), P("env", 0xc0000, 0x80000, E2),
      P("config", 0x200000, 0x800000, E2), P("kernel", 0xa00000, 0x800000, E2),
      P("program", 0x1200000, 0x6880000, E2), P("ActiveX", 0x7b00000, 0x500000, E2),
      P("backenv", 0x7aa0000, 0x20000, E2), P("custom", 0x7ac0000, 0x40000, E2), Z, Z, Z,
      P("bootlogo_zh.gz", 0x1c0000, 0x40000, E2, 0), P("bootlogo_en.gz", 0x180000, 0x40000, E2, 0),
      P("bootlogo_non.gz", 0x140000, 0x40000, E2, 0), Z, Z,
      P("erasecnt", 0x7a80000, 0x20000, E2)}},
    // 1
    {{P("chip", 0, 0x8000000, E2), P("uboot", 0, 0xc0000, E2), P("env", 0xc0000, 0x80000, E2),
      P("config", 0x200000, 0xa00000, E2), P("kernel", 0xc00000, 0x800000, E2),
      P("program", 0x1400000, 0x5f80000, E2), P("ActiveX", 0x7400000, 0xc00000, E2),
      P("backenv", 0x73a0000, 0x20000, E2), P("custom", 0x73c0000, 0x40000, E2), Z, Z, Z,
      P("bootlogo_zh.gz", 0x1c0000, 0x40000, E2, 0), P("bootlogo_en.gz", 0x180000, 0x40000, E2, 0),
      P("bootlogo_non.gz", 0x140000, 0x40000, E2, 0), Z, Z,
      P("erasecnt", 0x7380000, 0x20000, E2)}},
    // 2
    {{P("chip", 0, 0x1000000, E1), P("uboot", 0, 0x40000, E1), P("env", 0x40000, 0x10000, E1),
      P("config", 0x50000, 0x60000, E1), P("kernel", 0xb0000, 0x1b0000, E1),
      P("program", 0x260000, 0xc80000, E1), P("ActiveX", 0xf00000, 0x100000, E1),
      P("backenv", 0xee0000, 0x10000, E1), P("custom", 0xef0000, 0x10000, E1), Z, Z, Z,
      P("bootlogo_zh.gz", 0x41000, 0x5000, E1, 0), P("bootlogo_en.gz", 0x46000, 0x5000, E1, 0),
      P("bootlogo_non.gz", 0x4b000, 0x5000, E1, 0), Z, Z, Z}},
    // 3
    {{P("chip", 0, 0x2000000, E1), P("uboot", 0, 0x60000, E1), P("env", 0x60000, 0x10000, E1),
      P("config", 0xa0000, 0x1d0000, E1), P("kernel", 0x270000, 0x300000, E1),
      P("program", 0x570000, 0xf50000, E1), P("ActiveX", 0x14e0000, 0x200000, E1),
      P("backenv", 0x14c0000, 0x10000, E1), P("custom", 0x14d0000, 0x10000, E1),
      P("uboot_slave", 0x16e0000, 0x20000, E1), P("kernel_slave", 0x1700000, 0x300000, E1),
      P("program_slave", 0x1a00000, 0x600000, E1), P("bootlogo_zh.gz", 0x70000, 0x10000, E1),
      P("bootlogo_en.gz", 0x80000, 0x10000, E1), P("bootlogo_non.gz", 0x90000, 0x10000, E1), Z, Z,
      Z}},
    // 4
    {{P("chip", 0, 0x800000, E1), P("uboot", 0, 0x40000, E1), P("env", 0x40000, 0x10000, E1),
      P("config", 0x50000, 0x60000, E1), P("kernel", 0xb0000, 0x150000, E1),
      P("program", 0x200000, 0x600000, E1), Z, Z, Z, Z, Z, Z,
      P("bootlogo_zh.gz", 0x41000, 0x5000, E1, 0), P("bootlogo_en.gz", 0x46000, 0x5000, E1, 0),
      P("bootlogo_non.gz", 0x4b000, 0x5000, E1, 0), Z, Z, Z}},
    // 5
    {{P("ssd_or_emmc", 0, 0, E2), P("boot", 0x100000, 0x4000000, E2),
      P("env", 0x4100000, 0x100000, E2), P("cfg", 0x1c300000, 0x40000000, E2),
      P("kernel", 0x4200000, 0x8000000, E2), P("program", 0x80000000, 0x40000000, E2),
      P("ActiveX", 0x14300000, 0x8000000, E2), P("backenv", 0xc200000, 0x100000, E2),
      P("custom", 0x5c600000, 0x100000, E2, 0), Z, P("kernel_slave", 0xc300000, 0x8000000, E2), Z,
      P("bootlogo_zh.gz", 0x5c400000, 0x100000, E2, 0),
      P("bootlogo_en.gz", 0x5c300000, 0x100000, E2, 0),
      P("bootlogo_non.gz", 0x5c500000, 0x100000, E2, 0), Z, Z, Z}},
    // 6
    {{P("chip", 0x1c0000, 0x7e40000, E2), P("uboot", 0x1c0000, 0x480000, E2),
      P("fenv", 0x840000, 0x80000, E2), P("config", 0xa40000, 0x800000, E2),
      P("kernel", 0x1240000, 0x1200000, E2), P("program", 0x2440000, 0x4500000, E2),
      P("ActiveX", 0x7400000, 0xc00000, E2), P("backenv", 0x6960000, 0x20000, E2),
      P("custom", 0x7380000, 0x80000, E2), Z, Z, Z,
      P("bootlogo_zh.gz", 0x9c0000, 0x80000, E2, 0), P("bootlogo_en.gz", 0x940000, 0x80000, E2, 0),
      P("bootlogo_non.gz", 0x8c0000, 0x80000, E2, 0), P("env", 0x640000, 0x200000, E2),
      P("tvconfig", 0x6980000, 0xa00000, E2), P("erasecnt", 0x6940000, 0x20000, E2)}},
    // 7
    {{P("chip", 0, 0x8000000, E2), P("uboot", 0, 0xc0000, E2), P("env", 0xc0000, 0x80000, E2),
      P("config", 0x2c0000, 0xa00000, E2), P("kernel", 0xcc0000, 0x800000, E2),
      P("program", 0x14c0000, 0x55e0000, E2), P("ActiveX", 0x6ac0000, 0x800000, E2),
      P("backenv", 0x72c0000, 0x80000, E2), P("custom", 0x7340000, 0x100000, E2),
      P("uboot_slave", 0x7440000, 0x80000, E2), P("kernel_slave", 0x74c0000, 0x300000, E2),
      P("program_slave", 0x77c0000, 0x840000, E2), P("bootlogo_zh.gz", 0x140000, 0x80000, E2, 0),
      P("bootlogo_en.gz", 0x1c0000, 0x80000, E2, 0), P("bootlogo_non.gz", 0x240000, 0x80000, E2, 0),
      Z, Z, P("erasecnt", 0x6aa0000, 0x20000, E2)}},
    // 8
    {{P("chip", 0, 0x8000000, E2), P("uboot", 0, 0xc0000, E2), P("fenv", 0x140000, 0x80000, E2),
      P("config", 0x340000, 0xa00000, E2), P("kernel", 0xd40000, 0x800000, E2),
      P("program", 0x1ec0000, 0x6140000, E2), P("ActiveX", 0x1540000, 0x7e0000, E2),
      P("backenv", 0x1d40000, 0x80000, E2), P("custom", 0x1dc0000, 0x100000, E2), Z, Z, Z,
      P("bootlogo_zh.gz", 0x1c0000, 0x80000, E2, 0), P("bootlogo_en.gz", 0x240000, 0x80000, E2, 0),
      P("bootlogo_non.gz", 0x2c0000, 0x80000, E2, 0), P("env", 0xc0000, 0x80000, E2), Z,
      P("erasecnt", 0x1d20000, 0x20000, E2)}},
};

// clang-format on

}  // namespace

// The profiles are reached through non-const pointers because selection writes the Partitions
// field; the maps stay const. A new board needs an entry with the same key in both indexes, or its
// selection fails.
BoardProfileIndexEntry BoardProfileIndex[9] = {
    {0, &Profiles[0]}, {1, &Profiles[1]}, {2, &Profiles[2]}, {3, &Profiles[3]}, {4, &Profiles[4]},
    {5, &Profiles[5]}, {6, &Profiles[6]}, {7, &Profiles[7]}, {8, &Profiles[8]},
};
const PartitionMapIndexEntry PartitionMapIndex[9] = {
    {0, &Maps[0]}, {1, &Maps[1]}, {2, &Maps[2]}, {3, &Maps[3]}, {4, &Maps[4]},
    {5, &Maps[5]}, {6, &Maps[6]}, {7, &Maps[7]}, {8, &Maps[8]},
};

// Null until a board is chosen. The selection functions below only return a profile through their
// out parameter; storing it here is left to the caller.
const BoardProfile* CurrentBoard = nullptr;

// Finds the profile and the map for the key and links them. Key 3, for example, yields Profiles[3]
// with Partitions set to Maps[3]. The result points into a static table, so the caller must not
// free it, and selecting the same key again returns the same object.
int UPDATE_SelectBoardKey(std::uint32_t key, const BoardProfile** out) {
    BoardProfile* profile = nullptr;
    for (auto& entry : BoardProfileIndex) {
        if (entry.Key == key) {
            profile = entry.Profile;
            break;
        }
    }
    // Keys are compared rather than used as subscripts, so an unknown key ends here instead of
    // reading past the table.
    if (profile == nullptr) {
        return -1;
    }
    const PartitionMap* map = nullptr;
    for (const auto& entry : PartitionMapIndex) {
        if (entry.Key == key) {
            map = entry.Map;
            break;
        }
    }
    if (map == nullptr) {
        return -1;
    }
    // The tables start with a null Partitions. The link is made only after both lookups succeeded,
    // so a failed call leaves the profile and *out as they were.
    profile->Partitions = map;
    *out = profile;
    return 0;
}

int UPDATE_SelectBoard(const BoardProfile** out) {
    return UPDATE_SelectBoardKey(UPDATE_BoardKey, out);
}

// Takes the highest end over the whole map, because entries are ordered by role and not by offset.
// On board 5 the first entry has size 0, and "program" decides: 0x80000000 + 0x40000000 =
// 0xc0000000.
std::uint64_t UPDATE_BoardFlashBytes(const BoardProfile* board) {
    std::uint64_t end = 0;
    if (board != nullptr && board->Partitions != nullptr) {
        for (const PartitionEntry& e : board->Partitions->Entries) {
            // The offset is widened before the addition so that the sum cannot wrap at 32 bits.
            // Unused entries end at 0 and never raise the maximum.
            std::uint64_t last = static_cast<std::uint64_t>(e.Offset) + e.Size;
            end = last > end ? last : end;
        }
    }
    return end;
}

// The answer comes from the image kind alone, so it is the same for each board and needs no
// CurrentBoard.
int UPDATE_SlotPartition(int slot) {
    const ImageKind* kind = IMG_OfSlot(slot);
    return kind != nullptr ? kind->Partition : PART_NONE;
}

// On board 0 the web content member has index 5, which puts the updater at 5 + 3 = 8 and the
// customization archive at 5 + 5 = 10. On board 1 the slot is empty with index 0: the archive is
// at 5, while 0 + 3 = 3 is the index slot 4 already uses, hence the refusal. The board must not be
// null, and *index is not written when -1 is returned.
int UPDATE_WebRelativeMember(const BoardProfile* board, std::uint32_t delta, std::uint32_t* index) {
    const ImageSlot& web = board->FlashLayout[SLOT_ACTIVEX];
    // The limit is checked by subtraction before the addition below, since an unsigned sum would
    // wrap unnoticed.
    if ((web.Device == nullptr && delta == kUpdateMemberDelta) ||
        web.MemberIndex > UINT32_MAX - delta) {
        return -1;
    }
    *index = web.MemberIndex + delta;
    return 0;
}

// The board and the range of the slot are checked before the table is indexed, so callers may pass
// a slot number they have not checked.
const char* UPDATE_SlotDevice(int slot) {
    if (CurrentBoard == nullptr || slot < 0 || slot >= kSlotCount) {
        return nullptr;
    }
    const char* device = CurrentBoard->FlashLayout[slot].Device;
    // An empty slot is answered here without calling Dev(), so nullptr reliably means that the
    // board has no device for the slot.
    return device != nullptr ? plat::Dev(device) : nullptr;
}

// A list that cannot be opened counts as 0, the same as a system without MTD devices; callers
// cannot tell the two apart, and the log line is the only trace.
int UPDATE_CountMtd() {
    std::FILE* f = std::fopen(plat::Dev(path::kProcMtd), "r");
    if (f == nullptr) {
        LOG_PRINT("Failed to open %s", plat::ErrorText());
        return 0;
    }
    int count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Device lines start with "mtd" and a number, while the heading line of the kernel's list
        // starts with "dev:" and is therefore not counted.
        if (std::strncmp(line, "mtd", 3) == 0) {
            ++count;
        }
    }
    std::fclose(f);
    return count;
}

// JFFS2 runs one garbage collector thread per mounted device, and that thread erases and rewrites
// blocks by itself, which would interfere with image writes to the same flash. The threads are
// addressed by device number from 0, so a count of 3 covers numbers 0, 1 and 2. With a count of 0
// nothing is run.
void UPDATE_StopJffs2Gc() {
    int n = UPDATE_CountMtd();
    for (int i = 0; i < n; ++i) {
        plat::ShellLine cmd;
        cmd.Text("killall -9 jffs2_gcd_mtd").Number(i);
        LOG_PRINT("kill cmd %s", cmd.Shown().c_str());
        // The result is ignored on purpose of the loop: killall reports failure for a device that
        // has no such thread, and the remaining numbers must still be tried.
        cmd.Run();
    }
}

// Clears the block locks of a NOR chip, on which erasing or programming a locked block fails.
// Other flash kinds, and a run without a selected board, return at once. Nothing is reported to
// the caller: a failure is only logged, and a later write has to detect a chip that stayed locked.
void UPDATE_UnlockFlash() {
    if (CurrentBoard == nullptr || CurrentBoard->FlashKind != FLASH_KIND_NOR) {
        return;
    }
    const char* dev = plat::Dev(path::kMtd0);
    int fd = plat::Open(dev, plat::kRead | plat::kWrite);
    if (fd < 0) {
        LOG_PRINT("failed to open %s, error %s!", dev, plat::ErrorText());
        return;
    }
    // The size comes from the driver and not from the partition map, so the unlock below covers
    // the device from offset 0 to its real end even if the profile has no map.
    plat::MtdInfo info;
    if (plat::MtdGetInfo(fd, &info) != 0) {
        LOG_PRINT("failed to get mtd info, error %s", plat::ErrorText());
        // The descriptor belongs to this function, so each path after a successful open has to
        // close it.
        plat::Close(fd);
        return;
    }
    if (plat::MtdUnlock(fd, 0, info.size) != 0) {
        LOG_PRINT("failed to unlock flash, error %s", plat::ErrorText());
    } else {
        LOG_PRINT("unlock flash success!");
    }
    plat::Close(fd);
}
