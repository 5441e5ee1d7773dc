// The write plan builder on the compiled NAND board 0 and NOR board 3: which
// members it plans, which it refuses and why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "flash/plan.h"
#include "package/package.h"

namespace {

// ASSERT macros need a void function, hence EXPECT here. After a failed lookup the result is null,
// and the callers dereference it unchecked, so keys must be ones that UPDATE_SelectBoardKey knows.
const BoardProfile* Board(std::uint32_t key) {
    const BoardProfile* board = nullptr;
    EXPECT_EQ(UPDATE_SelectBoardKey(key, &board), 0);
    return board;
}

const PartitionEntry& Part(const BoardProfile* board, int role) {
    return board->Partitions->Entries[role];
}

// Three numberings meet in these tests: a slot indexes the board's FlashLayout, a role indexes its
// partition map, and the member index found here indexes the package's table. They are not
// interchangeable.
std::uint32_t MemberOf(const BoardProfile* board, int slot) {
    return board->FlashLayout[slot].MemberIndex;
}

// One member to fill in. The numbers are signed like the package's own fields, which lets cases
// pass negative lengths and offsets, and a chip position from 2 GiB up appears as a negative
// Flash.
struct Entry {
    std::uint32_t Index;
    std::int32_t Length;
    std::int32_t Offset;
    std::int32_t Flash;
};

// The range is half open. On NAND it is the image's byte length from 0, so 1000 bytes give
// 0..1000; on NOR it is the chip range in whole erase blocks, so 1000 bytes at a block start give
// that entire block.
struct Expected {
    int Slot;  // -1: an unpack
    std::uint64_t Begin, End;
};

// An empty reason selects the valid branch of Check, where steps count and refusedMember is
// ignored; otherwise it is the other way round. A realSize of 0 sets no limit, so the partition
// size alone decides.
struct Case {
    std::string what;
    std::uint32_t board;
    std::uint32_t type;
    std::uint32_t count;
    std::vector<Entry> entries;
    long long fileSize;
    std::vector<Expected> steps;  // when valid, in plan order
    std::string reason;           // empty: valid; else a part of the refusal
    std::uint32_t refusedMember;
    std::uint64_t realSize = 0;  // NAND: every slot device; NOR: the chip
};

WritePlan Build(const Case& c, PlanRefusal* refusal, int* result) {
    const BoardProfile* board = Board(c.board);
    // Value-initialized, so a member without an entry has length 0 and counts as absent. An
    // entry's Index must be below count, or at() throws.
    std::vector<PackageMember> members(c.count);
    for (const Entry& e : c.entries) {
        PackageMember& m = members.at(e.Index);
        std::snprintf(m.FileName, sizeof m.FileName, "member%u.img", e.Index);
        m.FileLength = e.Length;
        m.FileOffset = e.Offset;
        m.FlashOffset = e.Flash;
    }
    // The table points into the local vector and ends with this call. Whoever uses the returned
    // plan must keep to the plan's own numbers and not go back to the table.
    MemberTable table{members.data(), c.count};
    PlanLimits limits{};
    limits.FileSize = c.fileSize;
    // NOR has one chip for all partitions and so one size. NAND has a size per slot device, and
    // the case's value goes to each of them, whichever slot it is about.
    if (board->FlashKind == FLASH_KIND_NOR) {
        limits.ChipSize = c.realSize;
    } else {
        for (auto& size : limits.SlotDeviceSize) {
            size = c.realSize;
        }
    }
    WritePlan plan;
    *result = PLAN_Build(board, &table, c.type, limits, &plan, refusal);
    return plan;
}

void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    PlanRefusal refusal;
    int result = 0;
    WritePlan plan = Build(c, &refusal, &result);
    if (!c.reason.empty()) {
        // A failed ASSERT leaves Check but not the loop in the calling test, so the remaining
        // cases still run.
        ASSERT_EQ(result, kPlanRefused);
        EXPECT_EQ(refusal.MemberIndex, c.refusedMember);
        EXPECT_NE(std::string(refusal.Reason).find(c.reason), std::string::npos) << refusal.Reason;
        EXPECT_EQ(std::string(refusal.MemberName),
                  "member" + std::to_string(c.refusedMember) + ".img");
        return;
    }
    ASSERT_EQ(result, 0) << refusal.Reason;
    // Steps are compared as text such as "-1 0..0" or "2 0..1000", so that a mismatch in number,
    // order or range prints both lists in readable form.
    std::vector<std::string> got, want;
    for (int i = 0; i < plan.Count; ++i) {
        const PlannedStep& s = plan.Steps[i];
        if (s.Action == PlanAction::kAbsent || s.Action == PlanAction::kPass) {
            continue;  // nothing read or written (PlanIsTheProgram below)
        }
        got.push_back(std::to_string(s.Slot) + " " + std::to_string(s.FlashBegin) + ".." +
                      std::to_string(s.FlashEnd));
    }
    for (const Expected& e : c.steps) {
        want.push_back(std::to_string(e.Slot) + " " + std::to_string(e.Begin) + ".." +
                       std::to_string(e.End));
    }
    EXPECT_EQ(got, want);
}

// Where member data may start while the member table is short: tables of 11 and 14 members end
// early enough for this offset to be accepted, one of 20 does not.
constexpr std::int32_t kData = 4096;
constexpr long long kBig = 0x10000000;  // a package file of 256 MiB

TEST(WritePlan, NandMembersLieInTheDataAndFitTheirPartition) {
    const BoardProfile* b = Board(0);
    const std::uint32_t k = MemberOf(b, SLOT_KERNEL);
    const std::uint32_t p = MemberOf(b, SLOT_PROGRAM);
    const auto kernelSize = static_cast<std::int32_t>(Part(b, PART_KERNEL).Size);
    // The end of a 20-member table, which lies past 4096. Data may start exactly here, while 4096
    // itself is then inside the table and refused.
    const auto tableEnd = static_cast<std::int32_t>(kTableOffset + 20 * kMemberSize);
    // The limits are tested from both sides. A 200-byte kernel at 4096 ends at 4296, one byte past
    // a package of 4295. Twice 0x7fffffff is 4294967294, which would be -2 in signed 32 bits, so
    // the end must be summed in a wider type. An absent kernel passes with offset 0, since the
    // offset of an empty member is not checked, and a table of k members has no index k at all.
    const std::vector<Case> cases = {
        {"kernel in place",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 1000, kData, 0}},
         kBig,
         {{SLOT_KERNEL, 0, 1000}},
         "",
         0},
        {"kernel filling its partition",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, kernelSize, kData, 0}},
         kBig,
         {{SLOT_KERNEL, 0, static_cast<std::uint64_t>(kernelSize)}},
         "",
         0},
        {"absent kernel", 0, IMAGE_UIMAGE, 11, {{k, 0, 0, 0}}, kBig, {}, "", 0},
        {"kernel beyond the table", 0, IMAGE_UIMAGE, k, {}, kBig, {}, "", 0},
        {"kernel one byte too long",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, kernelSize + 1, kData, 0}},
         kBig,
         {},
         "does not fit partition kernel",
         k},
        {"kernel longer than the real device",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 0x1000, kData, 0}},
         kBig,
         {},
         "does not fit partition kernel of 4095 bytes",
         k,
         0xfff},
        {"negative length",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, -5, kData, 0}},
         kBig,
         {},
         "negative FileLength -5",
         k},
        {"data in the head",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 100, 2000, 0}},
         kBig,
         {},
         "FileOffset 2000 is before the member data at 4096",
         k},
        {"negative offset",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 100, -4096, 0}},
         kBig,
         {},
         "FileOffset -4096 is before",
         k},
        {"data inside a table reaching past 4096",
         0,
         IMAGE_UIMAGE,
         20,
         {{k, 100, kData, 0}},
         kBig,
         {},
         "before the member data at " + std::to_string(tableEnd),
         k},
        {"data after a long table",
         0,
         IMAGE_UIMAGE,
         20,
         {{k, 100, tableEnd, 0}},
         kBig,
         {{SLOT_KERNEL, 0, 100}},
         "",
         0},
        {"data past the package end",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 200, kData, 0}},
         kData + 199,
         {},
         "data ends at 4296, past the package end 4295",
         k},
        {"offset plus length beyond 32 bits",
         0,
         IMAGE_UIMAGE,
         11,
         {{k, 0x7fffffff, 0x7fffffff, 0}},
         kBig,
         {},
         "data ends at 4294967294",
         k},
        {"program checked after a good kernel",
         0,
         IMAGE_UIMAGE | IMAGE_PROGRAM,
         11,
         {{k, 100, kData, 0}, {p, -1, kData, 0}},
         kBig,
         {},
         "negative FileLength -1",
         p},
    };
    // The last case has a good kernel before a bad program: one bad member refuses the whole plan,
    // and the refusal names the program and not the first member planned.
    for (const Case& c : cases) {
        Check(c);
    }
}

// Board 5's application partition starts at 2 GiB: its FlashOffset has the
// top bit set and is the unsigned chip position the writers take.
TEST(WritePlan, NorFlashOffsetIsUnsigned32Bits) {
    const BoardProfile* b = Board(5);
    const std::uint32_t p = MemberOf(b, SLOT_PROGRAM);
    const PartitionEntry& program = Part(b, PART_PROGRAM);
    // Keeps the test meaningful: with a partition below 2 GiB the casts below would give positive
    // numbers and the top bit would go untested.
    ASSERT_GT(program.Offset, 0x7FFFFFFFu);
    // The same 32 bits as a signed FlashOffset holds them, so the value is negative here. The
    // expected ranges use the unsigned begin and end instead.
    const auto at = static_cast<std::int32_t>(program.Offset);
    const std::uint64_t begin = program.Offset;
    const std::uint64_t end = begin + program.Size;
    const std::uint32_t es = program.EraseSize;
    // A write takes whole erase blocks: 1000 bytes at the start expect begin..begin+es. In the
    // last block es bytes would still fit, but es + 1 need a second block beyond the end. The last
    // case makes the chip end where the partition begins, so the partition check passes and the
    // chip check refuses.
    const std::vector<Case> cases = {
        {"application at its partition",
         5,
         IMAGE_PROGRAM,
         11,
         {{p, 1000, kData, at}},
         kBig,
         {{SLOT_PROGRAM, begin, begin + es}},
         "",
         0},
        {"application in the partition's last block",
         5,
         IMAGE_PROGRAM,
         11,
         {{p, 1000, kData, static_cast<std::int32_t>(end - es)}},
         kBig,
         {{SLOT_PROGRAM, end - es, end}},
         "",
         0},
        {"application one block before its partition",
         5,
         IMAGE_PROGRAM,
         11,
         {{p, 1000, kData, static_cast<std::int32_t>(begin - es)}},
         kBig,
         {},
         "outside partition program",
         p},
        {"application past its partition",
         5,
         IMAGE_PROGRAM,
         11,
         {{p, static_cast<std::int32_t>(es + 1), kData, static_cast<std::int32_t>(end - es)}},
         kBig,
         {},
         "outside partition program",
         p},
        {"disk smaller than the partition's start",
         5,
         IMAGE_PROGRAM,
         11,
         {{p, 1000, kData, at}},
         kBig,
         {},
         "passes the chip end",
         p,
         begin},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(WritePlan, NorMembersStayInsideTheirPartitionOfTheChip) {
    const BoardProfile* b = Board(3);
    const std::uint32_t k = MemberOf(b, SLOT_KERNEL);
    const std::uint32_t u = MemberOf(b, SLOT_UBOOT);
    const std::uint32_t sk = MemberOf(b, SLOT_SLAVE_KERNEL);
    const PartitionEntry& kernel = Part(b, PART_KERNEL);
    const PartitionEntry& program = Part(b, PART_PROGRAM);
    const PartitionEntry& slave = Part(b, PART_KERNEL_SLAVE);
    const PartitionEntry& config = Part(b, PART_CONFIG);
    const auto at = static_cast<std::int32_t>(kernel.Offset);
    // Widened before the addition, so that the sum cannot wrap in 32 bits.
    const std::uint64_t end = std::uint64_t{kernel.Offset} + kernel.Size;
    const std::uint32_t es = kernel.EraseSize;
    // The highest start at which a write still fits; one byte more than es from here spills into
    // the next partition.
    const auto lastBlock = static_cast<std::int32_t>(end - es);
    // Each refusal is set up to come from one check. For length 0x7fffffff the package has
    // 0x80001000 bytes, one more than 4096 plus the length, so the data fits the file and the
    // partition check refuses it. An offset of -65536 reads as 4294901760 unsigned. The
    // configuration case has no members at all: its erase needs no data and covers the whole
    // partition.
    const std::vector<Case> cases = {
        {"kernel at its partition",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, at}},
         kBig,
         {{SLOT_KERNEL, kernel.Offset, kernel.Offset + es}},
         "",
         0},
        {"kernel in the last block",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, static_cast<std::int32_t>(es), kData, lastBlock}},
         kBig,
         {{SLOT_KERNEL, end - es, end}},
         "",
         0},
        {"flash offset 0: the boot loader",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, 0}},
         kBig,
         {},
         "outside partition kernel",
         k},
        {"inside the program partition",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, static_cast<std::int32_t>(program.Offset)}},
         kBig,
         {},
         "outside partition kernel",
         k},
        {"spill into the next partition",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, static_cast<std::int32_t>(es + 1), kData, lastBlock}},
         kBig,
         {},
         "outside partition kernel",
         k},
        {"erase block past the partition",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, static_cast<std::int32_t>(kernel.Size) + 1, kData, at}},
         kBig,
         {},
         "outside partition kernel",
         k},
        {"length 0x7fffffff",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 0x7fffffff, kData, at}},
         0x80001000LL,
         {},
         "outside partition kernel",
         k},
        {"unaligned flash offset",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, at + 1}},
         kBig,
         {},
         "not aligned to the erase size",
         k},
        {"flash offset with the top bit set: near 4 GiB, past the chip",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, -65536}},
         kBig,
         {},
         "outside partition kernel",
         k},
        {"chip smaller than its map",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, at}},
         kBig,
         {},
         "passes the chip end",
         k,
         kernel.Offset},
        {"boot loader at 0",
         3,
         IMAGE_UBOOT,
         14,
         {{u, 1000, kData, 0}},
         kBig,
         {{SLOT_UBOOT, 0, es}},
         "",
         0},
        {"kernel job writes the slave kernel too",
         3,
         IMAGE_UIMAGE,
         14,
         {{k, 1000, kData, at}, {sk, 10, kData, static_cast<std::int32_t>(slave.Offset)}},
         kBig,
         {{SLOT_KERNEL, kernel.Offset, kernel.Offset + es},
          {SLOT_SLAVE_KERNEL, slave.Offset, slave.Offset + es}},
         "",
         0},
        {"slave kernel aimed at the main kernel",
         3,
         IMAGE_SLAVE_KERNEL,
         14,
         {{sk, 10, kData, at}},
         kBig,
         {},
         "outside partition kernel_slave",
         sk},
        {"configuration erased whole",
         3,
         IMAGE_CONFIG,
         14,
         {},
         kBig,
         {{SLOT_CONFIG, config.Offset, std::uint64_t{config.Offset} + config.Size}},
         "",
         0},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(WritePlan, UnpackedMembersLieInTheData) {
    const BoardProfile* b = Board(0);
    // The updater and the customization have no flash slot of their own; their member indexes are
    // counted from that of the web content.
    const std::uint32_t upd = MemberOf(b, SLOT_ACTIVEX) + kUpdateMemberDelta;
    const std::uint32_t cus = MemberOf(b, SLOT_ACTIVEX) + kCustomMemberDelta;
    const std::uint32_t k = MemberOf(b, SLOT_KERNEL);
    const std::uint32_t first = IMAGE_UIMAGE | IMAGE_UPDATE;
    // Unpacked members come out as slot -1 with the empty range 0..0, and the updater stands
    // before the kernel. They must lie inside the data just like flash images: 10 customization
    // bytes at 4096 end at 4106, past a package of 4101. A member that the job does not unpack is
    // not checked, so the same bad entries pass without the Update bit or in a boot loader job.
    const std::vector<Case> cases = {
        {"updater and kernel",
         0,
         first,
         11,
         {{upd, 10, kData, 0}, {k, 20, kData + 10, 0}},
         kBig,
         {{-1, 0, 0}, {SLOT_KERNEL, 0, 20}},
         "",
         0},
        {"updater in the head",
         0,
         first,
         11,
         {{upd, 10, 100, 0}},
         kBig,
         {},
         "before the member",
         upd},
        {"updater of negative length",
         0,
         first,
         11,
         {{upd, -10, kData, 0}},
         kBig,
         {},
         "negative FileLength",
         upd},
        // The second stage would write it: refused before the launch.
        {"first stage with a kernel too long",
         0,
         first,
         11,
         {{upd, 10, kData, 0}, {k, 0x7fffffff, kData, 0}},
         0x80001000LL,
         {},
         "does not fit",
         k},
        {"updater unused without the Update bit",
         0,
         IMAGE_UIMAGE,
         11,
         {{upd, 10, 100, 0}},
         kBig,
         {},
         "",
         0},
        {"customization past the end",
         0,
         IMAGE_UIMAGE,
         11,
         {{cus, 10, kData, 0}},
         kData + 5,
         {},
         "past the package end",
         cus},
        {"customization skipped with the boot loader",
         0,
         IMAGE_UBOOT,
         11,
         {{cus, 10, kData, 0}},
         kData + 5,
         {},
         "",
         0},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(WritePlan, PlanKnowsWhichJobIsAFirstStage) {
    const BoardProfile* b = Board(0);
    const std::uint32_t upd = MemberOf(b, SLOT_ACTIVEX) + kUpdateMemberDelta;
    // The updater is the one member with data. The program stays absent, which shows that the
    // updater and the Update bit are enough to make a first stage.
    std::vector<PackageMember> members(11);
    members[upd].FileLength = 10;
    members[upd].FileOffset = kData;
    MemberTable table{members.data(), 11};
    PlanLimits limits{};
    limits.FileSize = kBig;
    WritePlan plan;
    PlanRefusal refusal;
    // A braced list in a range for needs a single element type, and + 0u makes the lone constant
    // unsigned. The plan object is reused, so the second round also shows that PLAN_Build clears
    // what the first one set.
    for (std::uint32_t type : {IMAGE_UPDATE | IMAGE_PROGRAM, IMAGE_PROGRAM + 0u}) {
        ASSERT_EQ(PLAN_Build(b, &table, type, limits, &plan, &refusal), 0);
        bool launch = (type & IMAGE_UPDATE) != 0;
        EXPECT_EQ(plan.FirstStage, launch);
        // A negative UpdaterStep stands for no updater to launch, so it has to agree with
        // FirstStage.
        EXPECT_EQ(plan.UpdaterStep >= 0, launch);
    }
    members[upd].FileLength = 0;  // no updater: the job writes itself
    ASSERT_EQ(PLAN_Build(b, &table, IMAGE_UPDATE | IMAGE_PROGRAM, limits, &plan, &refusal), 0);
    EXPECT_FALSE(plan.FirstStage);
}

// A board whose map lets two partitions overlap: the plan refuses the
// second write onto flash the first one takes.
TEST(WritePlan, OverlappingWritesOnOneChipAreRefused) {
    // Board and map are copies because Board returns a shared const profile. The copied profile
    // must be pointed at the copied map, or the plan would still see the original partitions.
    BoardProfile board = *Board(3);
    PartitionMap map = *board.Partitions;
    map.Entries[PART_PROGRAM].Offset = map.Entries[PART_KERNEL].Offset;
    board.Partitions = &map;
    const std::uint32_t k = board.FlashLayout[SLOT_KERNEL].MemberIndex;
    const std::uint32_t p = board.FlashLayout[SLOT_PROGRAM].MemberIndex;
    const auto at = static_cast<std::int32_t>(map.Entries[PART_KERNEL].Offset);
    std::vector<PackageMember> members(14);
    // The two members follow each other in the package, 100 bytes each, and share just the flash
    // position, so the refusal can come from the flash ranges alone.
    members[k] = {"k", 100, kData, at, 0};
    members[p] = {"p", 100, kData + 100, at, 0};
    MemberTable table{members.data(), 14};
    PlanLimits limits{};
    limits.FileSize = kBig;
    WritePlan plan;
    PlanRefusal refusal;
    EXPECT_EQ(PLAN_Build(&board, &table, IMAGE_UIMAGE | IMAGE_PROGRAM, limits, &plan, &refusal),
              kPlanRefused);
    // The kernel comes first in the plan and takes the range; the program, checked against it, is
    // the member refused.
    EXPECT_EQ(refusal.MemberIndex, p);
    EXPECT_NE(std::string(refusal.Reason).find("overlaps the one of member " + std::to_string(k)),
              std::string::npos)
        << refusal.Reason;
    // 100 bytes take one erase block, so the writes now cover at..at+es and at+es..at+2es. They
    // touch without overlapping and the plan is accepted, although the partitions themselves still
    // overlap.
    members[p].FlashOffset = at + static_cast<std::int32_t>(map.Entries[PART_KERNEL].EraseSize);
    EXPECT_EQ(PLAN_Build(&board, &table, IMAGE_UIMAGE | IMAGE_PROGRAM, limits, &plan, &refusal), 0)
        << refusal.Reason;
}

TEST(WritePlan, BoardWithoutThePartitionRefusesTheMember) {
    // Board 4 has a web content device but no web content partition.
    const BoardProfile* b = Board(4);
    // Both asserts check what the test rests on: a device is present and the partition has size 0.
    // If the board's data changed, they would fail here instead of at a puzzling refusal text.
    ASSERT_NE(b->FlashLayout[SLOT_ACTIVEX].Device, nullptr);
    ASSERT_EQ(Part(b, PART_ACTIVEX).Size, 0u);
    const std::uint32_t w = MemberOf(b, SLOT_ACTIVEX);
    Check({"web content on board 4",
           4,
           IMAGE_ACTIVEX,
           11,
           {{w, 10, kData, 0}},
           kBig,
           {},
           "no partition for slot 6",
           w});
    // Without data there is nothing to place, so the lacking partition does not matter and the
    // plan is valid with no flash step.
    Check({"absent web content on board 4", 4, IMAGE_ACTIVEX, 11, {}, kBig, {}, "", 0});
}

TEST(WritePlan, SingleImageMustFitItsPartition) {
    const BoardProfile* b = Board(0);
    const std::uint32_t size = Part(b, PART_KERNEL).Size;
    struct ImageCase {
        long long size;
        std::uint64_t device;
        bool ok;
    };
    // A device size of 0 sets no limit, and otherwise the smaller of partition and device counts:
    // 1000 bytes fit a device of 1000 but not one of 999. An empty image is refused here, unlike
    // an empty member in a plan, which is passed over as absent.
    for (const ImageCase& c : std::vector<ImageCase>{{size, 0, true},
                                                     {size + 1LL, 0, false},
                                                     {1000, 999, false},
                                                     {1000, 1000, true},
                                                     {0, 0, false},
                                                     {-1, 0, false}}) {
        SCOPED_TRACE(c.size);
        PlanRefusal refusal;
        // Compared as two booleans, so any nonzero result counts as a refusal.
        EXPECT_EQ(PLAN_CheckImage(b, SLOT_KERNEL, c.size, c.device, &refusal) == 0, c.ok)
            << refusal.Reason;
    }
}

}  // namespace

namespace {

// The engine runs a plan's image steps as they stand: one per image kind in
// write order that the job writes, asks for, or reports the progress of,
// each with the writer chosen for the board and its root file system.
TEST(WritePlan, PlanIsTheProgram) {
    using W = FlashWriter;
    using A = PlanAction;
    // What is expected of one image step. The bit identifies the image kind, and kNone goes with
    // the actions that leave flash alone, kPass and kAbsent.
    struct Step {
        A action;
        std::uint32_t bit;
        W writer;
    };
    struct Case {
        const char* what;
        std::uint32_t board;
        std::uint32_t type;
        NandRoots roots;
        std::vector<int> slots;  // the slots the package has members for
        std::vector<Step> steps;
    };
    // The flags are positional: the first marks a yaffs2 root, the second jffs2, the fourth any
    // other kind.
    const NandRoots yaffs2{true, false, false, false}, jffs2{false, true, false, false},
        other{false, false, false, true};
    // kAbsent is an image that the job asks for and the package lacks; kPass is a step listed
    // without being written. The root decides the program's writer: kNandProgram on yaffs2,
    // kNandPlain on jffs2, while the kernel has kNandPlain on both. A configuration step is listed
    // just in the two cases that ask for it, between the boot loader and the slave kernel.
    const std::vector<Case> cases = {
        {"all set, yaffs2 root: the file systems by nandwrite -o",
         0,
         IMAGE_ALL,
         yaffs2,
         {SLOT_KERNEL, SLOT_PROGRAM, SLOT_ACTIVEX},
         {{A::kWrite, IMAGE_UIMAGE, W::kNandPlain},
          {A::kWrite, IMAGE_PROGRAM, W::kNandProgram},
          {A::kPass, IMAGE_TVCONFIG, W::kNone},
          {A::kWrite, IMAGE_ACTIVEX, W::kNandProgram},
          {A::kPass, IMAGE_UBOOT, W::kNone},
          {A::kPass, IMAGE_SLAVE_KERNEL, W::kNone},
          {A::kPass, IMAGE_SLAVE_PROGRAM, W::kNone}}},
        {"a kernel the package lacks is asked for, announced, not written",
         0,
         IMAGE_UIMAGE | IMAGE_PROGRAM,
         jffs2,
         {SLOT_PROGRAM},
         {{A::kAbsent, IMAGE_UIMAGE, W::kNone},
          {A::kWrite, IMAGE_PROGRAM, W::kNandPlain},
          {A::kPass, IMAGE_TVCONFIG, W::kNone},
          {A::kPass, IMAGE_ACTIVEX, W::kNone},
          {A::kPass, IMAGE_UBOOT, W::kNone},
          {A::kPass, IMAGE_SLAVE_KERNEL, W::kNone},
          {A::kPass, IMAGE_SLAVE_PROGRAM, W::kNone}}},
        {"other root: boot loader writer, UBI volume, configuration files emptied",
         6,
         IMAGE_UBOOT | IMAGE_CONFIG | IMAGE_TVCONFIG,
         other,
         {SLOT_UBOOT, SLOT_CONFIG, SLOT_TVCONFIG},
         {{A::kPass, IMAGE_UIMAGE, W::kNone},
          {A::kPass, IMAGE_PROGRAM, W::kNone},
          {A::kWrite, IMAGE_TVCONFIG, W::kNandUbiVolume},
          {A::kPass, IMAGE_ACTIVEX, W::kNone},
          {A::kWrite, IMAGE_UBOOT, W::kNandMboot},
          {A::kErase, IMAGE_CONFIG, W::kNandEmptyFiles},
          {A::kPass, IMAGE_SLAVE_KERNEL, W::kNone},
          {A::kPass, IMAGE_SLAVE_PROGRAM, W::kNone}}},
        {"the kernel bit asks for the slave kernel where the board has one",
         7,
         IMAGE_UIMAGE,
         jffs2,
         {SLOT_KERNEL, SLOT_SLAVE_KERNEL},
         {{A::kWrite, IMAGE_UIMAGE, W::kNandPlain},
          {A::kPass, IMAGE_PROGRAM, W::kNone},
          {A::kPass, IMAGE_TVCONFIG, W::kNone},
          {A::kPass, IMAGE_ACTIVEX, W::kNone},
          {A::kPass, IMAGE_UBOOT, W::kNone},
          {A::kWrite, IMAGE_SLAVE_KERNEL, W::kNandPlain},
          {A::kPass, IMAGE_SLAVE_PROGRAM, W::kNone}}},
        {"NOR: copies into the chip, the configuration erased; the slave kernel "
         "is asked for and absent",
         3,
         IMAGE_UIMAGE | IMAGE_CONFIG,
         jffs2,
         {SLOT_KERNEL, SLOT_CONFIG},
         {{A::kWrite, IMAGE_UIMAGE, W::kNorCopy},
          {A::kPass, IMAGE_PROGRAM, W::kNone},
          {A::kPass, IMAGE_TVCONFIG, W::kNone},
          {A::kPass, IMAGE_ACTIVEX, W::kNone},
          {A::kPass, IMAGE_UBOOT, W::kNone},
          {A::kErase, IMAGE_CONFIG, W::kNorErase},
          {A::kAbsent, IMAGE_SLAVE_KERNEL, W::kNone},
          {A::kPass, IMAGE_SLAVE_PROGRAM, W::kNone}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BoardProfile* b = Board(c.board);
        std::vector<PackageMember> members(16);
        // Computed for 16 members instead of using kData, because a longer table moves the start
        // of the data.
        auto offset = static_cast<std::int32_t>(PLAN_DataStart(16));
        for (int slot : c.slots) {
            PackageMember& m = members.at(MemberOf(b, slot));
            m.FileLength = 16;
            m.FileOffset = offset;
            // The start of the slot's own partition, which meets the NOR checks for partition and
            // alignment, so no case is refused for its position.
            m.FlashOffset = static_cast<std::int32_t>(Part(b, PLAN_SlotPartition(slot)).Offset);
            offset += 16;
        }
        MemberTable table{members.data(), 16};
        PlanLimits limits{};
        limits.FileSize = kBig;
        limits.Roots = c.roots;
        WritePlan plan;
        PlanRefusal refusal;
        ASSERT_EQ(PLAN_Build(b, &table, c.type, limits, &plan, &refusal), 0) << refusal.Reason;
        // Steps before FirstImageStep are not image steps and are left out of the count. The sizes
        // must agree before the loop indexes both lists, hence ASSERT.
        ASSERT_EQ(plan.Count - plan.FirstImageStep, static_cast<int>(c.steps.size()));
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            const PlannedStep& s = plan.Steps[plan.FirstImageStep + n];
            SCOPED_TRACE("step " + std::to_string(n));
            EXPECT_EQ(s.Action, c.steps[n].action);
            // Kind is dereferenced in the next lines, so a null has to end the test here.
            ASSERT_NE(s.Kind, nullptr);
            EXPECT_EQ(s.Kind->Bit, c.steps[n].bit);
            EXPECT_EQ(s.Writer, c.steps[n].writer);
            // A step on flash names the device its slot has on the board.
            EXPECT_EQ(s.Device != nullptr && PLAN_TouchesFlash(s), c.steps[n].writer != W::kNone);
            if (PLAN_TouchesFlash(s)) {
                EXPECT_STREQ(s.Device, b->FlashLayout[s.Kind->Slot].Device);
            }
        }
    }
}

// The jobs a request is split into: the all set in one job where the
// request holds all of the board's, the other bits one job each, every job
// with the request's Update bit.
TEST(WritePlan, RequestSplitsIntoJobs) {
    // names and types run in parallel: entry n of each describes job n, in the order the jobs are
    // to run.
    struct Case {
        std::uint32_t board, request;
        std::vector<std::string> names;
        std::vector<std::uint32_t> types;
    };
    // The all set comes first as one job, and the boot loader, which is outside it, follows as its
    // own. Kernel plus configuration do not fill the all set, so each becomes a job, and without
    // an Update bit in the request neither type carries one.
    const std::vector<Case> cases = {
        {0, IMAGE_ALL | IMAGE_UPDATE, {"All.bin"}, {IMAGE_ALL | IMAGE_UPDATE}},
        {0,
         IMAGE_ALL | IMAGE_UBOOT | IMAGE_UPDATE,
         {"All.bin", "Uboot.bin"},
         {IMAGE_ALL | IMAGE_UPDATE, IMAGE_UBOOT | IMAGE_UPDATE}},
        {0,
         IMAGE_UIMAGE | IMAGE_CONFIG,
         {"uImage.bin", "Config.bin"},
         {IMAGE_UIMAGE, IMAGE_CONFIG}},
        // Board 1 has no web content: its all set is the kernel, the
        // program and the rest it supports.
        {1,
         (Board(1)->SupportedTypes & IMAGE_ALL) | IMAGE_UPDATE,
         {"All.bin"},
         {(Board(1)->SupportedTypes & IMAGE_ALL) | IMAGE_UPDATE}},
    };
    for (const Case& c : cases) {
        const JobList jobs = PLAN_SplitJobs(Board(c.board), c.request);
        // Count tells how many entries of the two arrays are in use, so just that many are copied
        // and compared.
        std::vector<std::string> names(jobs.Names, jobs.Names + jobs.Count);
        std::vector<std::uint32_t> types(jobs.Types, jobs.Types + jobs.Count);
        EXPECT_EQ(names, c.names) << std::hex << c.request;
        EXPECT_EQ(types, c.types) << std::hex << c.request;
    }
}

}  // namespace
