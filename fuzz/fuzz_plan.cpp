// The write plan builder on arbitrary member tables, package sizes, device
// geometries, job types and boards: no planned write leaves its partition or
// the package's member data, and no two writes share flash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash/board_profile.h"
#include "flash/plan.h"
#include "package/package.h"

namespace {

// Bytes of the input choose a board, a job type, size limits and a member table, and the plan
// built from them is checked step by step, then pair by pair. A refused build ends the run once
// its reason proves non-empty. A broken rule aborts the process, which is how the fuzzer notices
// it. Reads past the end of the input give zero, so a short input is still a complete case.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: 01 02 00 00 gives 0x201. Widening before the shift keeps a high
            // top byte out of int's sign bit.
            v |= std::uint32_t{Byte()} << (8 * i);
        }
        return v;
    }
    std::uint64_t U64() { return U32() | std::uint64_t{U32()} << 32; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Empty() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Unlike assert, this still checks when NDEBUG is defined.
void Require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const BoardProfile* board = nullptr;
    if (UPDATE_SelectBoardKey(in.Byte() % 9, &board) != 0) {
        return 0;
    }
    const std::uint32_t type = in.U32() & 0xfff;
    PlanLimits limits{};
    // The varying shift spreads sizes over all magnitudes; a small shift can leave the top bit set
    // and so give a negative size.
    limits.FileSize = static_cast<long long>(in.U64() >> (in.Byte() % 64));
    limits.ChipSize = in.Byte() & 1 ? in.U32() : 0;
    limits.ChipEraseSize = in.Byte() & 1 ? in.U32() : 0;
    // All slots share one size, so the check below needs no slot lookup; 0 sets no bound there.
    const std::uint64_t device = in.Byte() & 1 ? in.U32() : 0;
    for (auto& s : limits.SlotDeviceSize) {
        s = device;
    }
    // Counts up to 255 cover tables that reach past 4096 into the data.
    const std::uint32_t count = in.Byte();
    std::vector<PackageMember> members(count);
    // Members the input does not reach keep length 0, and no step may read from those.
    for (std::uint32_t i = 0; i < count && !in.Empty(); ++i) {
        members[i].FileLength = static_cast<std::int32_t>(in.U32());
        members[i].FileOffset = static_cast<std::int32_t>(in.U32());
        members[i].FlashOffset = static_cast<std::int32_t>(in.U32());
    }
    MemberTable table{members.data(), count};

    WritePlan plan;
    PlanRefusal refusal;
    if (PLAN_Build(board, &table, type, limits, &plan, &refusal) != 0) {
        Require(refusal.Reason[0] != '\0');
        return 0;
    }
    // A long table can run past kDataOffset; member data then starts where the table ends.
    const std::uint64_t dataStart =
        std::max<std::uint64_t>(kDataOffset, kTableOffset + std::uint64_t{count} * kMemberSize);
    const bool nor = board->FlashKind == FLASH_KIND_NOR;
    Require(plan.Count >= 0 && plan.Count <= kPlanCapacity);
    for (int i = 0; i < plan.Count; ++i) {
        const PlannedStep& s = plan.Steps[i];
        if (s.Action == PlanAction::kAbsent || s.Action == PlanAction::kPass) {
            // Nothing read or written: the partition stays as it is.
            Require(i >= plan.FirstImageStep && s.Kind != nullptr &&
                    s.Writer == FlashWriter::kNone && s.FileLength == 0);
            continue;
        }
        // Checked before the index is used on members.
        Require(s.MemberIndex < count);
        Require((s.Writer != FlashWriter::kNone) == PLAN_TouchesFlash(s));
        const PackageMember& m = members[s.MemberIndex];
        if (s.Action == PlanAction::kErase) {
            Require(s.Slot == SLOT_CONFIG && s.FileLength == 0);
            continue;
        }
        // The bytes the step reads: inside the member data, as the table says.
        Require(m.FileLength > 0 && m.FileOffset >= 0);
        Require(s.FileOffset == static_cast<std::uint32_t>(m.FileOffset) &&
                s.FileLength == static_cast<std::uint32_t>(m.FileLength));
        Require(s.FileOffset >= dataStart);
        // A negative FileSize must fail first, since cast to unsigned it would pass as a huge
        // limit.
        Require(limits.FileSize >= 0 && std::uint64_t{s.FileOffset} + s.FileLength <=
                                            static_cast<std::uint64_t>(limits.FileSize));
        // Unpacking has no flash target to check, only the bytes it reads.
        if (s.Action == PlanAction::kUnpack) {
            continue;
        }
        // The flash it writes: inside the partition of the slot's role.
        Require(s.Slot > 0 && s.Slot < kSlotCount);
        Require(board->FlashLayout[s.Slot].MemberIndex == s.MemberIndex);
        Require(board->FlashLayout[s.Slot].Device != nullptr &&
                s.Device == board->FlashLayout[s.Slot].Device);
        Require(s.Partition == PLAN_SlotPartition(s.Slot) && s.Partition >= 0);
        const PartitionEntry& e = board->Partitions->Entries[s.Partition];
        Require(e.Size != 0);
        if (nor) {
            Require(s.FlashBegin == PKG_FlashOffset(m));
            // The range may end beyond the last data byte, but never before it.
            Require(s.FlashEnd >= s.FlashBegin + s.FileLength);
            Require(s.FlashBegin >= e.Offset && s.FlashEnd <= std::uint64_t{e.Offset} + e.Size);
            Require(limits.ChipSize == 0 || s.FlashEnd <= limits.ChipSize);
        } else {
            // Without NOR only the length is held against the partition and the device; the flash
            // offsets are compared between steps below.
            Require(s.FileLength <= e.Size && (device == 0 || s.FileLength <= device));
        }
    }
    for (int i = 0; i < plan.Count; ++i) {
        for (int j = i + 1; j < plan.Count; ++j) {
            const PlannedStep& a = plan.Steps[i];
            const PlannedStep& b = plan.Steps[j];
            // Except on NOR, ranges in different partitions are not compared.
            if (!PLAN_TouchesFlash(a) || !PLAN_TouchesFlash(b) ||
                (!nor && a.Partition != b.Partition)) {
                continue;
            }
            // Ends are exclusive: 0x1000-0x2000 and 0x2000-0x3000 may touch.
            Require(a.FlashEnd <= b.FlashBegin || b.FlashEnd <= a.FlashBegin);
        }
    }
    return 0;
}
