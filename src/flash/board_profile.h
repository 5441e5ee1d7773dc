// Board profiles, partition maps and the MTD services around the writes.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t FLASH_KIND_NOR = 1;
inline constexpr std::uint32_t FLASH_KIND_NAND = 2;
inline constexpr int kSlotCount = 14;
inline constexpr int kPartitionCount = 18;

enum SlotRole : int {
    SLOT_WHOLE = 0,
    SLOT_UBOOT = 1,
    SLOT_CONFIG = 3,
    SLOT_KERNEL = 4,
    SLOT_PROGRAM = 5,
    SLOT_ACTIVEX = 6,
    SLOT_SLAVE_UBOOT = 10,
    SLOT_SLAVE_KERNEL = 11,
    SLOT_SLAVE_PROGRAM = 12,
    SLOT_TVCONFIG = 13,
};
inline constexpr std::uint32_t kUpdateMemberDelta = 3;  // slot 6 index + 3
inline constexpr std::uint32_t kCustomMemberDelta = 5;  // slot 6 index + 5

enum PartitionRole : int {
    PART_CHIP = 0,
    PART_UBOOT = 1,
    PART_ENV = 2,
    PART_CONFIG = 3,
    PART_KERNEL = 4,
    PART_PROGRAM = 5,
    PART_ACTIVEX = 6,
    PART_BACKENV = 7,
    PART_CUSTOM = 8,
    PART_UBOOT_SLAVE = 9,
    PART_KERNEL_SLAVE = 10,
    PART_PROGRAM_SLAVE = 11,
};

struct ImageSlot {
    std::uint32_t MemberIndex;
    const char* Device;  // nullptr: none
};

struct PartitionEntry {
    char Name[16];
    std::uint32_t Offset;
    std::uint32_t Size;
    std::uint32_t EraseSize;
    std::uint32_t Flag;
};

struct PartitionMap {
    PartitionEntry Entries[kPartitionCount];
};

struct BoardProfile {
    std::uint32_t Spare;
    std::uint32_t FlashKind;
    std::uint32_t SupportedTypes;
    ImageSlot FlashLayout[kSlotCount];
    const PartitionMap* Partitions;
};

struct BoardProfileIndexEntry {
    std::uint32_t Key;
    BoardProfile* Profile;
};
struct PartitionMapIndexEntry {
    std::uint32_t Key;
    const PartitionMap* Map;
};
extern BoardProfileIndexEntry BoardProfileIndex[9];
extern const PartitionMapIndexEntry PartitionMapIndex[9];

extern const BoardProfile* CurrentBoard;

int UPDATE_SelectBoard(const BoardProfile** out);
// Selection by an explicit key (tests; the product uses BOARD_VARIANT).
int UPDATE_SelectBoardKey(std::uint32_t key, const BoardProfile** out);
int UPDATE_CountMtd();
void UPDATE_StopJffs2Gc();
void UPDATE_UnlockFlash();

// The effective device path of a slot (Dev() applied), or nullptr.
const char* UPDATE_SlotDevice(int slot);
