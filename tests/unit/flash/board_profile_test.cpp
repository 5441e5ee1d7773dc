/*
 * Checks the board profiles that decide where each image goes: the partition table, the supported
 * image types and the flash slot layout. One test looks closely at the board this build selects;
 * the other walks all nine keys against a table of literal values and then tries a key past the
 * end. A selection returns a status and hands the profile back through a pointer, so the status is
 * asserted before the pointer is used. A slot whose Device is null does not exist on that board.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "flash/board_profile.h"
#include "package/package.h"

namespace {

TEST(BoardProfile, BuildSelectsProfileZeroWithMapZero) {
    const BoardProfile* b = nullptr;
    ASSERT_EQ(UPDATE_SelectBoard(&b), 0);
    EXPECT_EQ(b->FlashKind, FLASH_KIND_NAND);
    EXPECT_EQ(b->SupportedTypes, 0xffu);
    ASSERT_NE(b->Partitions, nullptr);
    const PartitionEntry& chip = b->Partitions->Entries[PART_CHIP];
    EXPECT_STREQ(chip.Name, "chip");
    EXPECT_EQ(chip.Size, 0x8000000u);
    EXPECT_EQ(chip.EraseSize, 0x20000u);
    // No slave partitions on this board.
    EXPECT_EQ(b->Partitions->Entries[PART_UBOOT_SLAVE].Size, 0u);
    EXPECT_EQ(b->Partitions->Entries[PART_KERNEL_SLAVE].Size, 0u);
    EXPECT_EQ(b->Partitions->Entries[PART_PROGRAM_SLAVE].Size, 0u);
    // Slot number and member index are separate: the slot picks the row in FlashLayout, and
    // MemberIndex says which package member goes to that device.
    struct Slot {
        int slot;
        std::uint32_t member;
        const char* device;
    };
    const Slot slots[] = {{SLOT_UBOOT, 0, "/dev/mtd1"},
                          {SLOT_CONFIG, 2, "/dev/mtd3"},
                          {SLOT_KERNEL, 3, "/dev/mtd4"},
                          {SLOT_PROGRAM, 4, "/dev/mtd5"},
                          {SLOT_ACTIVEX, 5, "/dev/mtd6"}};
    for (const auto& s : slots) {
        EXPECT_EQ(b->FlashLayout[s.slot].MemberIndex, s.member) << s.slot;
        EXPECT_STREQ(b->FlashLayout[s.slot].Device, s.device) << s.slot;
    }
    EXPECT_EQ(b->FlashLayout[SLOT_TVCONFIG].Device, nullptr);
    // The updater and the customization have no slot of their own. Their members are counted from
    // the web content member: 5 + 3 = 8 and 5 + 5 = 10.
    EXPECT_EQ(b->FlashLayout[SLOT_ACTIVEX].MemberIndex + kUpdateMemberDelta, 8u);
    EXPECT_EQ(b->FlashLayout[SLOT_ACTIVEX].MemberIndex + kCustomMemberDelta, 10u);
}

TEST(BoardProfile, EveryKeyHasItsProfileAndMap) {
    struct Expect {
        std::uint32_t spare, kind, types;
        std::uint32_t chipSize, eraseSize;
        const char* slot6;
        std::uint32_t slaveKernelSize;
    };
    // The position in this array is the board key, so a row must not be moved.
    const Expect e[9] = {
        {1, 2, 0xff, 0x8000000, 0x20000, "/dev/mtd6", 0},
        {1, 2, 0x1f, 0x8000000, 0x20000, nullptr, 0},
        {1, 2, 0x1f, 0x1000000, 0x10000, "/dev/mtd6", 0},
        {0, 1, 0x7ff, 0x2000000, 0x10000, "/dev/mtd6", 0x300000},
        {1, 1, 0xff, 0x800000, 0x10000, "/dev/mtd7", 0},
        {1, 1, 0x107f, 0, 0x20000, "/dev/sda6", 0x8000000},
        {1, 2, 0x8ff, 0x7e40000, 0x20000, "/dev/mtd6", 0},
        {1, 2, 0x7ff, 0x8000000, 0x20000, "/dev/mtd6", 0x300000},
        {1, 2, 0xff, 0x8000000, 0x20000, "/dev/mtd6", 0},
    };
    for (std::uint32_t k = 0; k < 9; ++k) {
        const BoardProfile* b = nullptr;
        ASSERT_EQ(UPDATE_SelectBoardKey(k, &b), 0) << k;
        EXPECT_EQ(b->Spare, e[k].spare) << k;
        EXPECT_EQ(b->FlashKind, e[k].kind) << k;
        EXPECT_EQ(b->SupportedTypes, e[k].types) << k;
        EXPECT_EQ(b->Partitions->Entries[PART_CHIP].Size, e[k].chipSize) << k;
        EXPECT_EQ(b->Partitions->Entries[PART_UBOOT].EraseSize, e[k].eraseSize) << k;
        EXPECT_EQ(b->Partitions->Entries[PART_KERNEL_SLAVE].Size, e[k].slaveKernelSize) << k;
        if (e[k].slot6 == nullptr) {
            EXPECT_EQ(b->FlashLayout[SLOT_ACTIVEX].Device, nullptr) << k;
        } else {
            EXPECT_STREQ(b->FlashLayout[SLOT_ACTIVEX].Device, e[k].slot6) << k;
        }
    }
    const BoardProfile* none = nullptr;
    // Key 9 is the first one past the table: the call fails and the pointer is still null.
    EXPECT_EQ(UPDATE_SelectBoardKey(9, &none), -1);
    EXPECT_EQ(none, nullptr);
    const BoardProfile* b6 = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardKey(6, &b6), 0);
    EXPECT_STREQ(b6->FlashLayout[SLOT_TVCONFIG].Device, "/dev/mtd9");
    EXPECT_EQ(b6->FlashLayout[SLOT_TVCONFIG].MemberIndex, 14u);
    EXPECT_STREQ(b6->Partitions->Entries[16].Name, "tvconfig");
    const BoardProfile* b5 = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardKey(5, &b5), 0);
    EXPECT_EQ(b5->Partitions->Entries[PART_CUSTOM].Flag, 0u);
    // This offset is 2 GiB, beyond a signed 32-bit integer, so the field has to stay unsigned.
    EXPECT_EQ(b5->Partitions->Entries[PART_PROGRAM].Offset, 0x80000000u);
    // Leaves CurrentBoard on the build's own board for tests that run later in this process.
    UPDATE_SelectBoard(&CurrentBoard);
}

}  // namespace
