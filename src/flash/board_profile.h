// Board profiles, partition maps and the MTD services around the writes.
#pragma once

#include <cstdint>

#include "package/image_kinds.h"

inline constexpr std::uint32_t FLASH_KIND_NOR = 1;
inline constexpr std::uint32_t FLASH_KIND_NAND = 2;
inline constexpr int kSlotCount = 14;
inline constexpr int kPartitionCount = 18;

inline constexpr std::uint32_t kUpdateMemberDelta = 3;  // slot 6 index + 3
inline constexpr std::uint32_t kCustomMemberDelta = 5;  // slot 6 index + 5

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

// The board key built into this executable (src/flash/board_key.cpp, compiled
// once per board executable with its BOARD_VARIANT).
extern const std::uint32_t UPDATE_BoardKey;

int UPDATE_SelectBoard(const BoardProfile** out);
// The size of the board's flash: the end of the last partition of its map
// (0 without a map).
std::uint64_t UPDATE_BoardFlashBytes(const BoardProfile* board);
// Selection by an explicit key (tests, tools; the product uses its built-in
// UPDATE_BoardKey).
int UPDATE_SelectBoardKey(std::uint32_t key, const BoardProfile** out);
int UPDATE_CountMtd();
void UPDATE_StopJffs2Gc();
void UPDATE_UnlockFlash();

// The effective device path of a slot (Dev() applied), or nullptr.
const char* UPDATE_SlotDevice(int slot);

// The partition-map role that holds a slot's image, or -1 for the slots that
// have none of their own (0, 2, 7, 8 and 9).
int UPDATE_SlotPartition(int slot);

// The package's updater and its customization archive have no slot of their
// own: they sit `delta` entries after the web content member. On a board whose
// web content slot has no device (board 1) the updater's index is the kernel
// member's, so there is no updater: -1 for kUpdateMemberDelta there (and when
// the index would overflow); otherwise 0 with the member index in *index. The
// customization archive stays at its index on every board.
int UPDATE_WebRelativeMember(const BoardProfile* board, std::uint32_t delta, std::uint32_t* index);
