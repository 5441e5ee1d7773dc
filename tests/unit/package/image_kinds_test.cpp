// The table of image kinds, pinned to the documented tables of the command
// line, the package members, the engine's writes, the slots, single-image
// mode and the slave step. The expected values are written out here on
// purpose: a change to the table has to change this file as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package/image_kinds.h"

namespace pkgtest {
namespace {

std::string Text(const char* s) {
    return s != nullptr ? s : "(none)";
}

std::string Words(const ImageKind& kind) {
    std::string all;
    for (const char* w : kind.Words) {
        if (w != nullptr) {
            all += all.empty() ? "" : ",";
            all += w;
        }
    }
    return all;
}

// Command line, encoding, report and package member, by bit.
TEST(ImageKinds, WordsAndMembersByBit) {
    struct Row {
        std::uint32_t bit;
        const char* words;
        const char* encoded;
        const char* report;
        const char* member;
    };
    const Row rows[] = {
        {0x001, "uImage", "uImage ", "uImage", "uImage.bin"},
        {0x002, "program,program.img", "program ", "program", "Program.bin"},
        {0x004, "u-boot,u-boot.bin,uboot", "uboot ", "uboot", "Uboot.bin"},
        {0x008, "config,config.img", "config ", "config", "Config.bin"},
        {0x010, "", nullptr, "bootlogo", "Bootlog.bin"},
        {0x020, "activex,activex.img", "activex ", "activex", "Activex.bin"},
        {0x040, "", nullptr, nullptr, "Update.bin"},
        {0x080, "", nullptr, "oem", "Oem.bin"},
        {0x100, "slaveuboot", "slaveuboot ", "slave_uboot", "SlaveUboot.bin"},
        {0x200, "slavekernel", "slavekernel ", "slave_kernel", "SlaveKernel.bin"},
        {0x400, "slaveprogram", "slaveprogram ", "slave_program", "SlaveProgram.bin"},
        // Encoded with its own word: a launched updater told "all" for a TV
        // configuration job would rewrite the all set instead.
        {0x800, "tvconfig,tvconfig.img", "tvconfig ", nullptr, "TvConfig.bin"},
    };
    ASSERT_EQ(std::size(rows), std::size(kImageKinds));
    for (std::size_t n = 0; n < std::size(rows); ++n) {
        const ImageKind& kind = kImageKinds[n];
        SCOPED_TRACE(rows[n].member);
        EXPECT_EQ(kind.Bit, rows[n].bit);
        EXPECT_EQ(&IMG_Of(static_cast<ImageType>(rows[n].bit)), &kind);
        EXPECT_EQ(Words(kind), rows[n].words);
        EXPECT_EQ(Text(kind.Encoded), Text(rows[n].encoded));
        EXPECT_EQ(Text(kind.ReportWord), Text(rows[n].report));
        EXPECT_EQ(Text(kind.MemberName), rows[n].member);
    }
    EXPECT_EQ(IMAGE_ALL, 0x0A3u);
    EXPECT_STREQ(kAllSetWord, "all");
    EXPECT_STREQ(kAllSetEncoded, "all ");
}

// Slot and partition-map entry of each written image.
TEST(ImageKinds, SlotsAndPartitions) {
    struct Row {
        std::uint32_t bit;
        int slot;
        int partition;
    };
    const Row rows[] = {
        {0x004, 1, 1},  {0x008, 3, 3},   {0x001, 4, 4},   {0x002, 5, 5},   {0x020, 6, 6},
        {0x100, 10, 9}, {0x200, 11, 10}, {0x400, 12, 11}, {0x800, 13, 16},
    };
    int withSlot = 0;
    for (const ImageKind& kind : kImageKinds) {
        withSlot += kind.Slot != SLOT_NONE ? 1 : 0;
    }
    EXPECT_EQ(withSlot, static_cast<int>(std::size(rows)));
    for (const Row& row : rows) {
        const ImageKind* kind = IMG_OfSlot(row.slot);
        ASSERT_NE(kind, nullptr) << "slot " << row.slot;
        EXPECT_EQ(kind->Bit, row.bit) << "slot " << row.slot;
        EXPECT_EQ(kind->Partition, row.partition) << "slot " << row.slot;
    }
    for (int slot : {0, 2, 7, 8, 9}) {
        EXPECT_EQ(IMG_OfSlot(slot), nullptr) << "slot " << slot;
    }
}

// A job's writes in order: the engine's own, the configuration, then the
// slave images, each with its announcement, failure text, progress, the
// console's share of its "read FileName..." line and its word in a stop
// signal's list of images left old.
TEST(ImageKinds, WriteOrder) {
    struct Row {
        std::uint32_t askedBy;
        const char* announcement;
        const char* failure;  // nullptr: the job goes on
        std::uint32_t progress;
        bool eraseOnly, readShown;
        const char* stopWord;
    };
    const Row rows[] = {
        {0x001, "update uImage......", "update uImage failed.", 60, false, true, "uImage"},
        {0x002, "update program......", "update program failed.", 65, false, false, "program"},
        {0x800, "update tvconfig......", "update tvconfig failed.", 70, false, false, "tvconfig"},
        {0x020, "update web oem activex & logo......", nullptr, 80, false, false, "activex"},
        {0x004, "loading u-boot.bin....", "update uboot failed.", 85, false, false, "u-boot"},
        {0x008, "loading config....", nullptr, 0, true, false, "config"},
        {0x201, "update slave uImage......", "update slave uImage failed.", 90, false, false,
         "slave_kernel"},
        {0x402, "update slave program......", "update slave program failed.", 95, false, false,
         "slave_program"},
        {0x104, "loading slave u-boot.bin....", "update uboot failed.", 0, false, false,
         "slave_uboot"},
    };
    ASSERT_EQ(kWriteOrder.Count, static_cast<int>(std::size(rows)));
    for (int n = 0; n < kWriteOrder.Count; ++n) {
        const ImageKind& kind = *kWriteOrder.Rows[n];
        SCOPED_TRACE(Text(kind.MemberName));
        EXPECT_EQ(IMG_AskedBy(kind), rows[n].askedBy);
        EXPECT_EQ(IMG_IsSlave(kind), n >= 6);
        EXPECT_EQ(Text(kind.Announcement), rows[n].announcement);
        EXPECT_EQ(Text(kind.Failure), Text(rows[n].failure));
        EXPECT_EQ(kind.Progress, rows[n].progress);
        EXPECT_EQ(kind.EraseOnly, rows[n].eraseOnly);
        EXPECT_EQ(kind.ReadShown, rows[n].readShown);
        EXPECT_EQ(Text(kind.StopWord), rows[n].stopWord);
        // A job goes on after a failed write only to report it by its word.
        if (kind.Failure == nullptr) {
            EXPECT_NE(kind.ReportWord, nullptr);
        }
    }
}

// Single-image mode: the first bit found in this order decides.
TEST(ImageKinds, SingleImageOrder) {
    struct Row {
        std::uint32_t bit;
        const char* remote;
        const char* file;
    };
    const Row rows[] = {
        {0x001, "uImage", "/tmp/uImage"},
        {0x002, "program.img", "/tmp/program.img"},
        {0x020, "activex.img", "/tmp/activex.img"},
        {0x004, "u-boot.bin", "/tmp/u-boot.bin"},
        {0x100, "u-boot_slave.bin", "/tmp/u-boot_slave.bin"},
        {0x200, "uImage_slave", "/tmp/uImage_slave"},
        {0x400, "program_slave.img", "/tmp/program_slave.img"},
    };
    ASSERT_EQ(kSingleOrder.Count, static_cast<int>(std::size(rows)));
    for (int n = 0; n < kSingleOrder.Count; ++n) {
        const ImageKind& kind = *kSingleOrder.Rows[n];
        EXPECT_EQ(kind.Bit, rows[n].bit) << n;
        EXPECT_EQ(Text(kind.RemoteName), rows[n].remote) << n;
        EXPECT_EQ(Text(kind.TmpFile), rows[n].file) << n;
    }
}

}  // namespace
}  // namespace pkgtest
