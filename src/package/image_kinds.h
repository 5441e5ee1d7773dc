// The image kinds: one row per ImageType bit, with everything the updater
// knows about that kind of image, from the command-line word to the last
// progress figure. The parser, the launch encoding, the result report, the
// package reader, the board profile, the write plan, the engine (the slave
// images included) and single-image mode all read this one table.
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

// Fields left out of a row are zero, none or nullptr: no such thing.
struct ImageKind {
    std::uint32_t Bit = 0;
    const char* Words[3] = {};           // command-line words
    const char* Encoded = nullptr;       // its word on a launched updater's line
    const char* MemberName = nullptr;    // member file name in a package
    const char* ReportWord = nullptr;    // "update %s success!"; none: not reported
    int Slot = SLOT_NONE;                // flash layout slot of its member and device
    int Partition = PART_NONE;           // partition map entry that holds it
    int WriteOrder = 0;                  // place among a job's writes, lowest first; 0: not written
    const char* Announcement = nullptr;  // logged before the write
    const char* Failure = nullptr;       // logged when the write fails; none: the job goes on
    bool EraseOnly = false;              // erased, never written (its file system remounted
                                         // read-only first)
    bool ReadShown = false;              // its "read FileName..." line also goes to the console
    const char* StopWord = nullptr;      // its name in the images a stop signal leaves old
    std::uint32_t Progress = 0;          // reported after the write step; 0: none
    std::uint32_t Counterpart = 0;       // slave image: the main-board bit that asks for it too
    int SingleOrder = 0;                 // place in single-image mode's choice; 0: not offered
    const char* RemoteName = nullptr;    // single-image mode: the name on the server
    const char* TmpFile = nullptr;       // single-image mode: the fixed file it is fetched to
};

// By bit number: kImageKinds[n].Bit == 1 << n.
// clang-format off
inline constexpr ImageKind kImageKinds[] = {
    {.Bit = IMAGE_UIMAGE, .Words = {"uImage"}, .Encoded = "uImage ",
     .MemberName = "uImage.bin", .ReportWord = "uImage",
     .Slot = SLOT_KERNEL, .Partition = PART_KERNEL,
     .WriteOrder = 10, .Announcement = "update uImage......",
     .Failure = "update uImage failed.", .ReadShown = true, .StopWord = "uImage",
     .Progress = 60,
     .SingleOrder = 10, .RemoteName = "uImage", .TmpFile = path::kSingleKernel},
    {.Bit = IMAGE_PROGRAM, .Words = {"program", "program.img"}, .Encoded = "program ",
     .MemberName = "Program.bin", .ReportWord = "program",
     .Slot = SLOT_PROGRAM, .Partition = PART_PROGRAM,
     .WriteOrder = 20, .Announcement = "update program......",
     .Failure = "update program failed.", .StopWord = "program", .Progress = 65,
     .SingleOrder = 20, .RemoteName = "program.img", .TmpFile = path::kSingleProgram},
    {.Bit = IMAGE_UBOOT, .Words = {"u-boot", "u-boot.bin", "uboot"}, .Encoded = "uboot ",
     .MemberName = "Uboot.bin", .ReportWord = "uboot",
     .Slot = SLOT_UBOOT, .Partition = PART_UBOOT,
     .WriteOrder = 50, .Announcement = "loading u-boot.bin....",
     .Failure = "update uboot failed.", .StopWord = "u-boot", .Progress = 85,
     .SingleOrder = 40, .RemoteName = "u-boot.bin", .TmpFile = path::kSingleUboot},
    // Written by a step of its own after the boot loader (a read-only
    // remount first); its outcome does not end the job.
    {.Bit = IMAGE_CONFIG, .Words = {"config", "config.img"}, .Encoded = "config ",
     .MemberName = "Config.bin", .ReportWord = "config",
     .Slot = SLOT_CONFIG, .Partition = PART_CONFIG,
     .WriteOrder = 60, .Announcement = "loading config....", .EraseOnly = true,
     .StopWord = "config"},
    {.Bit = IMAGE_BOOTLOG, .MemberName = "Bootlog.bin", .ReportWord = "bootlogo"},
    {.Bit = IMAGE_ACTIVEX, .Words = {"activex", "activex.img"}, .Encoded = "activex ",
     .MemberName = "Activex.bin", .ReportWord = "activex",
     .Slot = SLOT_ACTIVEX, .Partition = PART_ACTIVEX,
     .WriteOrder = 40, .Announcement = "update web oem activex & logo......",
     .StopWord = "activex", .Progress = 80,
     .SingleOrder = 30, .RemoteName = "activex.img", .TmpFile = path::kSingleActivex},
    // Set by the parser on every image run, never encoded: marks a first stage.
    {.Bit = IMAGE_UPDATE, .MemberName = "Update.bin"},
    {.Bit = IMAGE_OEM, .MemberName = "Oem.bin", .ReportWord = "oem"},
    {.Bit = IMAGE_SLAVE_UBOOT, .Words = {"slaveuboot"}, .Encoded = "slaveuboot ",
     .MemberName = "SlaveUboot.bin", .ReportWord = "slave_uboot",
     .Slot = SLOT_SLAVE_UBOOT, .Partition = PART_UBOOT_SLAVE,
     .WriteOrder = 90, .Announcement = "loading slave u-boot.bin....",
     .Failure = "update uboot failed.", .StopWord = "slave_uboot",
     .Counterpart = IMAGE_UBOOT,
     .SingleOrder = 50, .RemoteName = "u-boot_slave.bin", .TmpFile = path::kSingleSlaveUboot},
    {.Bit = IMAGE_SLAVE_KERNEL, .Words = {"slavekernel"}, .Encoded = "slavekernel ",
     .MemberName = "SlaveKernel.bin", .ReportWord = "slave_kernel",
     .Slot = SLOT_SLAVE_KERNEL, .Partition = PART_KERNEL_SLAVE,
     .WriteOrder = 70, .Announcement = "update slave uImage......",
     .Failure = "update slave uImage failed.", .StopWord = "slave_kernel", .Progress = 90,
     .Counterpart = IMAGE_UIMAGE,
     .SingleOrder = 60, .RemoteName = "uImage_slave", .TmpFile = path::kSingleSlaveKernel},
    {.Bit = IMAGE_SLAVE_PROGRAM, .Words = {"slaveprogram"}, .Encoded = "slaveprogram ",
     .MemberName = "SlaveProgram.bin", .ReportWord = "slave_program",
     .Slot = SLOT_SLAVE_PROGRAM, .Partition = PART_PROGRAM_SLAVE,
     .WriteOrder = 80, .Announcement = "update slave program......",
     .Failure = "update slave program failed.", .StopWord = "slave_program", .Progress = 95,
     .Counterpart = IMAGE_PROGRAM,
     .SingleOrder = 70, .RemoteName = "program_slave.img", .TmpFile = path::kSingleSlaveProgram},
    // Encoded with its own word: a launched updater told "all" for a TV
    // configuration job would rewrite the all set and never the TV
    // configuration.
    {.Bit = IMAGE_TVCONFIG, .Words = {"tvconfig", "tvconfig.img"}, .Encoded = "tvconfig ",
     .MemberName = "TvConfig.bin",
     .Slot = SLOT_TVCONFIG, .Partition = PART_TVCONFIG,
     .WriteOrder = 30, .Announcement = "update tvconfig......",
     .Failure = "update tvconfig failed.", .StopWord = "tvconfig", .Progress = 70},
};
// clang-format on
inline constexpr int kImageTypeCount = static_cast<int>(sizeof kImageKinds / sizeof *kImageKinds);

// The rows with a place in one of the order columns, lowest place first
// (places are spaced out, so that a new row fits between two others).
struct ImageKindOrder {
    const ImageKind* Rows[kImageTypeCount];
    int Count;
    const ImageKind* const* begin() const { return Rows; }
    const ImageKind* const* end() const { return Rows + Count; }
};

constexpr ImageKindOrder IMG_Order(int ImageKind::*place) {
    ImageKindOrder order{};
    for (int last = 0;;) {
        int next = -1;
        for (int n = 0; n < kImageTypeCount; ++n) {
            const int at = kImageKinds[n].*place;
            if (at > last && (next < 0 || at < kImageKinds[next].*place)) {
                next = n;
            }
        }
        if (next < 0) {
            return order;
        }
        order.Rows[order.Count++] = &kImageKinds[next];
        last = kImageKinds[next].*place;
    }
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
static_assert(kImageTypeCount <= 16, "a request holds its image bits in 16 bits");
// No two rows share a place in an order column.
constexpr bool Distinct(int ImageKind::*place) {
    int placed = 0;
    for (const ImageKind& kind : kImageKinds) {
        placed += kind.*place > 0 ? 1 : 0;
    }
    return IMG_Order(place).Count == placed;
}
static_assert(Distinct(&ImageKind::WriteOrder), "two image kinds share a write order place");
static_assert(Distinct(&ImageKind::SingleOrder), "two image kinds share a single-image place");
}  // namespace image_kinds_check
