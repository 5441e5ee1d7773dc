// The image kinds: one row per ImageType bit, with everything the updater
// knows about that kind of image, from the command-line word to the last
// progress figure. The parser, the launch encoding, the result report, the
// package reader, the board profile, the write plan, the engine, the slave
// step and single-image mode all read this one table.
//
// Adding an image kind is one new row (and its bit in ImageType).
#pragma once

#include <bit>
#include <cstdint>

#include "platform/paths.h"

// ImageType bits.
enum ImageType : std::uint32_t {
    IMAGE_UIMAGE = 0x001,
    IMAGE_PROGRAM = 0x002,
    IMAGE_UBOOT = 0x004,
    IMAGE_CONFIG = 0x008,
    IMAGE_BOOTLOG = 0x010,
    IMAGE_ACTIVEX = 0x020,
    IMAGE_UPDATE = 0x040,
    IMAGE_OEM = 0x080,
    IMAGE_SLAVE_UBOOT = 0x100,
    IMAGE_SLAVE_KERNEL = 0x200,
    IMAGE_SLAVE_PROGRAM = 0x400,
    IMAGE_TVCONFIG = 0x800,
};
inline constexpr int kImageTypeCount = 12;

// The all set and its words.
inline constexpr std::uint32_t IMAGE_ALL = 0x0A3;
inline constexpr char kAllSetWord[] = "all";
inline constexpr char kAllSetEncoded[] = "all ";

// Slots of a board's flash layout: one per image role ("slot" is the role of
// an image, not an A/B copy).
enum SlotRole : int {
    SLOT_NONE = -1,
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

// Entries of a board's partition map.
enum PartitionRole : int {
    PART_NONE = -1,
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
    PART_BOOTLOGO_ZH = 12,
    PART_BOOTLOGO_EN = 13,
    PART_BOOTLOGO_NON = 14,
    PART_ENV2 = 15,
    PART_TVCONFIG = 16,
    PART_ERASECNT = 17,
};

struct ImageKind {
    std::uint32_t Bit;
    const char* Words[3];       // command-line words (nullptr: fewer)
    const char* Encoded;        // its word on a launched updater's line; nullptr: none
    const char* MemberName;     // member file name in a package
    const char* ReportWord;     // "update %s success!"; nullptr: not reported
    int Slot;                   // flash layout slot of its member and device
    int Partition;              // partition map entry that holds it
    int WriteOrder;             // place among a job's writes; 0: not written by the engine
    const char* Announcement;   // logged before the write
    const char* Failure;        // logged when the write fails; nullptr: the job goes on
    std::uint32_t Progress;     // reported after the step; 0: none
    std::uint32_t Counterpart;  // slave image: the main-board bit that asks for it too
    int SingleOrder;            // place in single-image mode's choice; 0: not offered
    const char* RemoteName;     // single-image mode: the name on the server
    const char* TmpFile;        // single-image mode: the fixed file it is fetched to
};

// By bit number: kImageKinds[n].Bit == 1 << n.
inline constexpr ImageKind kImageKinds[kImageTypeCount] = {
    {IMAGE_UIMAGE,
     {"uImage"},
     "uImage ",
     "uImage.bin",
     "uImage",
     SLOT_KERNEL,
     PART_KERNEL,
     1,
     "update uImage......",
     "update uImage failed.",
     60,
     0,
     1,
     "uImage",
     path::kSingleKernel},
    {IMAGE_PROGRAM,
     {"program", "program.img"},
     "program ",
     "Program.bin",
     "program",
     SLOT_PROGRAM,
     PART_PROGRAM,
     2,
     "update program......",
     "update program failed.",
     65,
     0,
     2,
     "program.img",
     path::kSingleProgram},
    {IMAGE_UBOOT,
     {"u-boot", "u-boot.bin", "uboot"},
     "uboot ",
     "Uboot.bin",
     "uboot",
     SLOT_UBOOT,
     PART_UBOOT,
     5,
     "loading u-boot.bin....",
     "update uboot failed.",
     85,
     0,
     4,
     "u-boot.bin",
     path::kSingleUboot},
    // Written after the boot loader by a step of its own (a read-only
    // remount first); its outcome does not end the job.
    {IMAGE_CONFIG,
     {"config", "config.img"},
     "config ",
     "Config.bin",
     "config",
     SLOT_CONFIG,
     PART_CONFIG,
     6,
     "loading config....",
     nullptr,
     0,
     0,
     0,
     nullptr,
     nullptr},
    {IMAGE_BOOTLOG,
     {},
     nullptr,
     "Bootlog.bin",
     "bootlogo",
     SLOT_NONE,
     PART_NONE,
     0,
     nullptr,
     nullptr,
     0,
     0,
     0,
     nullptr,
     nullptr},
    {IMAGE_ACTIVEX,
     {"activex", "activex.img"},
     "activex ",
     "Activex.bin",
     "activex",
     SLOT_ACTIVEX,
     PART_ACTIVEX,
     4,
     "update web oem activex & logo......",
     nullptr,
     80,
     0,
     3,
     "activex.img",
     path::kSingleActivex},
    {IMAGE_UPDATE,
     {},
     nullptr,
     "Update.bin",
     nullptr,
     SLOT_NONE,
     PART_NONE,
     0,
     nullptr,
     nullptr,
     0,
     0,
     0,
     nullptr,
     nullptr},
    {IMAGE_OEM,
     {},
     nullptr,
     "Oem.bin",
     "oem",
     SLOT_NONE,
     PART_NONE,
     0,
     nullptr,
     nullptr,
     0,
     0,
     0,
     nullptr,
     nullptr},
    {IMAGE_SLAVE_UBOOT,
     {"slaveuboot"},
     "slaveuboot ",
     "SlaveUboot.bin",
     "slave_uboot",
     SLOT_SLAVE_UBOOT,
     PART_UBOOT_SLAVE,
     9,
     "loading slave u-boot.bin....",
     "update uboot failed.",
     0,
     IMAGE_UBOOT,
     5,
     "u-boot_slave.bin",
     path::kSingleSlaveUboot},
    {IMAGE_SLAVE_KERNEL,
     {"slavekernel"},
     "slavekernel ",
     "SlaveKernel.bin",
     "slave_kernel",
     SLOT_SLAVE_KERNEL,
     PART_KERNEL_SLAVE,
     7,
     "update slave uImage......",
     "update slave uImage failed.",
     90,
     IMAGE_UIMAGE,
     6,
     "uImage_slave",
     path::kSingleSlaveKernel},
    {IMAGE_SLAVE_PROGRAM,
     {"slaveprogram"},
     "slaveprogram ",
     "SlaveProgram.bin",
     "slave_program",
     SLOT_SLAVE_PROGRAM,
     PART_PROGRAM_SLAVE,
     8,
     "update slave program......",
     "update slave program failed.",
     95,
     IMAGE_PROGRAM,
     7,
     "program_slave.img",
     path::kSingleSlaveProgram},
    // A launched updater told "all" for a TV configuration job would rewrite
    // the all set and never the TV configuration: it gets its own word.
    {IMAGE_TVCONFIG,
     {"tvconfig", "tvconfig.img"},
     "tvconfig ",
     "TvConfig.bin",
     nullptr,
     SLOT_TVCONFIG,
     PART_TVCONFIG,
     3,
     "update tvconfig......",
     "update tvconfig failed.",
     70,
     0,
     0,
     nullptr,
     nullptr},
};

// The rows with a non-zero place in one of the order columns, in that order.
struct ImageKindOrder {
    const ImageKind* Rows[kImageTypeCount];
    int Count;
    const ImageKind* const* begin() const { return Rows; }
    const ImageKind* const* end() const { return Rows + Count; }
};

constexpr ImageKindOrder IMG_Order(int ImageKind::*place) {
    ImageKindOrder order{};
    for (int at = 1; at <= kImageTypeCount; ++at) {
        for (const ImageKind& kind : kImageKinds) {
            if (kind.*place == at) {
                order.Rows[order.Count++] = &kind;
            }
        }
    }
    return order;
}

// Every image write of a job, in the order the engine carries them out (the
// slave images last); and single-image mode's choice, the first bit of the
// request found in this order deciding.
inline constexpr ImageKindOrder kWriteOrder = IMG_Order(&ImageKind::WriteOrder);
inline constexpr ImageKindOrder kSingleOrder = IMG_Order(&ImageKind::SingleOrder);

// Whether the row is a slave board's image.
constexpr bool IMG_IsSlave(const ImageKind& kind) {
    return kind.Counterpart != 0;
}
// The bits of a request that ask for the row's image.
constexpr std::uint32_t IMG_AskedBy(const ImageKind& kind) {
    return kind.Bit | kind.Counterpart;
}

// The row of one ImageType bit.
constexpr const ImageKind& IMG_Of(ImageType bit) {
    return kImageKinds[std::countr_zero(static_cast<std::uint32_t>(bit))];
}

// The row of a slot, or nullptr.
constexpr const ImageKind* IMG_OfSlot(int slot) {
    for (const ImageKind& kind : kImageKinds) {
        if (kind.Slot != SLOT_NONE && kind.Slot == slot) {
            return &kind;
        }
    }
    return nullptr;
}

namespace image_kinds_check {
constexpr bool InBitOrder() {
    for (int n = 0; n < kImageTypeCount; ++n) {
        if (kImageKinds[n].Bit != (1u << n)) {
            return false;
        }
    }
    return true;
}
static_assert(InBitOrder(), "kImageKinds is indexed by bit number");
// Each order column numbers its rows 1, 2, 3, ... without a gap or a repeat.
constexpr bool Numbered(int ImageKind::*place) {
    int placed = 0;
    for (const ImageKind& kind : kImageKinds) {
        placed += kind.*place != 0 ? 1 : 0;
    }
    for (int at = 1; at <= placed; ++at) {
        int rows = 0;
        for (const ImageKind& kind : kImageKinds) {
            rows += kind.*place == at ? 1 : 0;
        }
        if (rows != 1) {
            return false;
        }
    }
    return true;
}
static_assert(Numbered(&ImageKind::WriteOrder), "write order numbered 1, 2, 3, ...");
static_assert(Numbered(&ImageKind::SingleOrder), "single-image order numbered 1, 2, 3, ...");
}  // namespace image_kinds_check
