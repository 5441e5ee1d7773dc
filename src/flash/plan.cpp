// The write plan of a package job, checked before the first erase: built
// from its arguments alone.
#include "flash/plan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <string>

namespace {

// Job name used when a request covers the board's whole IMAGE_ALL set, where no single image name
// would fit.
constexpr char kAllJobName[] = "All.bin";

// Appends steps to the caller's plan and checks each against the member table, the board and the
// limits. The checking methods return 0 or kPlanRefused, and the first refusal must end the build:
// the plan may then hold a step without its flash range. Only pointers and a reference are kept,
// so every argument has to outlive the builder.
class Builder {
  public:
    Builder(const BoardProfile* board, const MemberTable* table, const PlanLimits& limits,
            WritePlan* plan, PlanRefusal* refusal)
        : board_(board), table_(table), limits_(limits), plan_(plan), refusal_(refusal) {}

    // Refuses the plan because of member `index`; always kPlanRefused.
    __attribute__((format(printf, 3, 4))) int Refuse(std::uint32_t index, const char* fmt, ...) {
        std::memset(refusal_, 0, sizeof *refusal_);
        refusal_->HasMember = true;
        refusal_->MemberIndex = index;
        const PackageMember* m = UPDATE_GetMember(table_, index);
        if (m != nullptr) {
            // The precision stops the read after 127 characters, so a name field without a
            // terminator is not read further.
            std::snprintf(refusal_->MemberName, sizeof refusal_->MemberName, "%.127s", m->FileName);
        }
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(refusal_->Reason, sizeof refusal_->Reason, fmt, ap);
        va_end(ap);
        return kPlanRefused;
    }

    // The member's bytes must lie in the package's member data.
    int CheckSource(std::uint32_t index, const PackageMember& m) {
        // Signs are tested before the casts below, because a negative value turned unsigned would
        // become a huge one.
        if (m.FileLength < 0) {
            return Refuse(index, "negative FileLength %d", m.FileLength);
        }
        std::uint64_t start = PLAN_DataStart(table_->Count);
        if (m.FileOffset < 0 || static_cast<std::uint64_t>(m.FileOffset) < start) {
            return Refuse(index, "FileOffset %d is before the member data at %llu", m.FileOffset,
                          static_cast<unsigned long long>(start));
        }
        // Added in 64 bits, since two large 32-bit fields could wrap to a small end and pass. A
        // member that ends exactly at the package end is accepted.
        std::uint64_t end =
            static_cast<std::uint64_t>(m.FileOffset) + static_cast<std::uint64_t>(m.FileLength);
        // A negative FileSize means that no end can be checked, so it refuses the member whatever
        // its length.
        if (limits_.FileSize < 0 || end > static_cast<std::uint64_t>(limits_.FileSize)) {
            return Refuse(index, "data ends at %llu, past the package end %lld",
                          static_cast<unsigned long long>(end), limits_.FileSize);
        }
        return 0;
    }

    // A step; `m` gives its source range (none: nullptr). A step on flash
    // gets the slot's device and the writer chosen for it.
    PlannedStep* Add(PlanAction action, const ImageKind* kind, int slot, int partition,
                     std::uint32_t index, const PackageMember* m) {
        PlannedStep* s = &plan_->Steps[plan_->Count++];
        std::memset(s, 0, sizeof *s);
        s->Action = action;
        s->Kind = kind;
        s->Slot = slot;
        s->Partition = partition;
        s->MemberIndex = index;
        if (m != nullptr) {
            // Both callers that pass a member have run CheckSource on it first, so neither field
            // is negative when it is cast here.
            s->FileOffset = static_cast<std::uint32_t>(m->FileOffset);
            s->FileLength = static_cast<std::uint32_t>(m->FileLength);
            s->FlashOffset = PKG_FlashOffset(*m);
        }
        // Unpack steps come with slot -1 and keep the null Device left by the memset.
        if (slot >= 0) {
            s->Device = board_->FlashLayout[slot].Device;
        }
        // This has to follow the assignments above, as PLAN_TouchesFlash is given the step itself.
        s->Writer = PLAN_TouchesFlash(*s)
                        ? UPDATE_ChooseWriter(board_->FlashKind, slot, limits_.Roots)
                        : FlashWriter::kNone;
        return s;
    }

    // An image kind the job leaves alone, or asks for and finds nothing of.
    void Skip(PlanAction action, const ImageKind& kind) {
        // The member index is recorded without looking it up, so it may lie outside the table.
        // With no member passed, the source range stays 0.
        Add(action, &kind, kind.Slot, kind.Partition, board_->FlashLayout[kind.Slot].MemberIndex,
            nullptr);
    }

    // An unpacked member (updater, customization); -1 for `delta` when absent.
    int Unpack(const ImageKind* kind, std::uint32_t delta, int* stepIndex) {
        std::uint32_t index = 0;
        const PackageMember* m = PLAN_MemberNextToWeb(board_, table_, delta, &index);
        // A missing or empty member is no error: nothing is added and *stepIndex keeps the -1 that
        // PLAN_Build put there.
        if (m == nullptr || m->FileLength == 0) {
            return 0;
        }
        if (CheckSource(index, *m) != 0) {
            return kPlanRefused;
        }
        *stepIndex = plan_->Count;
        // Add advances Count, so the index of this step had to be taken before the call.
        Add(PlanAction::kUnpack, kind, -1, -1, index, m);
        return 0;
    }

    // Plans the write of one image. The source range is checked first, then the partition, then
    // the room on flash. Other than NOR, the range counts from the start of the slot's own device;
    // NOR ranges are chip addresses and go through NorRange.
    int Image(const ImageKind& kind) {
        const int slot = kind.Slot;
        const ImageSlot& s = board_->FlashLayout[slot];
        const PackageMember* m = UPDATE_GetMember(table_, s.MemberIndex);
        if (s.Device == nullptr || m == nullptr || m->FileLength == 0) {
            // Absent: nothing written, the partition stays as it is.
            Skip(PlanAction::kAbsent, kind);
            return 0;
        }
        if (CheckSource(s.MemberIndex, *m) != 0) {
            return kPlanRefused;
        }
        int part = PLAN_SlotPartition(slot);
        const PartitionEntry* entry = Entry(part);
        if (entry == nullptr) {
            return Refuse(s.MemberIndex, "the board has no partition for slot %d", slot);
        }
        const auto length = static_cast<std::uint64_t>(m->FileLength);
        // The step is added before the room is checked, because the checks below fill in its flash
        // range.
        PlannedStep* step = Add(PlanAction::kWrite, &kind, slot, part, s.MemberIndex, m);
        if (board_->FlashKind != FLASH_KIND_NOR) {
            std::uint64_t room = entry->Size;
            // The smaller of the board map's size and the device's real size counts; a real size
            // of 0 leaves the map's figure in force.
            std::uint64_t real = limits_.SlotDeviceSize[slot];
            if (real != 0 && real < room) {
                room = real;
            }
            if (length > room) {
                return Refuse(s.MemberIndex,
                              "FileLength %d does not fit partition %s of %llu bytes",
                              m->FileLength, Name(entry), static_cast<unsigned long long>(room));
            }
            // The writer skips bad blocks: the image must fit the good ones.
            const std::uint64_t bad = limits_.SlotBadBytes[slot];
            // With room for 0x100000 bytes and 0x20000 of them bad, 0xe0000 remain, so an image of
            // 0xf0000 is refused although it passed the test above. When bad reaches room the
            // result is 0, which keeps the unsigned subtraction from wrapping.
            if (bad != 0 && length > (bad < room ? room - bad : 0)) {
                return Refuse(s.MemberIndex,
                              "FileLength %d does not fit the %llu bytes of good blocks of "
                              "partition %s (%u bad blocks)",
                              m->FileLength,
                              static_cast<unsigned long long>(bad < room ? room - bad : 0),
                              Name(entry), limits_.SlotBadBlocks[slot]);
            }
            step->FlashBegin = 0;
            step->FlashEnd = length;
            return 0;
        }
        return NorRange(s.MemberIndex, *m, entry, step);
    }

    // NOR: the erase blocks flashcp erases from FlashOffset on, all inside
    // the image's partition of the chip.
    int NorRange(std::uint32_t index, const PackageMember& m, const PartitionEntry* entry,
                 PlannedStep* step) {
        // The erase size given in the limits takes precedence; the map's value serves when that is
        // 0.
        std::uint64_t erase =
            limits_.ChipEraseSize != 0 ? limits_.ChipEraseSize : std::uint64_t{entry->EraseSize};
        if (erase == 0) {
            return Refuse(index, "partition %s has no erase size", Name(entry));
        }
        const std::uint64_t begin = PKG_FlashOffset(m);
        // Erasing works in whole blocks counted from this offset, so the computed range matches
        // real blocks only if the offset is a block start.
        if (begin % erase != 0) {
            return Refuse(index, "FlashOffset 0x%llx is not aligned to the erase size 0x%llx",
                          static_cast<unsigned long long>(begin),
                          static_cast<unsigned long long>(erase));
        }
        const auto length = static_cast<std::uint64_t>(m.FileLength);
        // Rounds the length up to whole blocks. For begin 0x40000, length 0x12345 and erase size
        // 0x10000 that is 2 blocks, so end is 0x60000. The rounded end is what must fit, since the
        // erase reaches beyond the last image byte.
        std::uint64_t end = begin + (length + erase - 1) / erase * erase;
        std::uint64_t partBegin = entry->Offset;
        std::uint64_t partEnd = partBegin + entry->Size;
        if (begin < partBegin || end > partEnd) {
            return Refuse(
                index, "flash range 0x%llx..0x%llx is outside partition %s at 0x%llx..0x%llx",
                static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end),
                Name(entry), static_cast<unsigned long long>(partBegin),
                static_cast<unsigned long long>(partEnd));
        }
        // Partitions cannot be null here: the caller's entry was taken from it.
        const PartitionEntry& chip = board_->Partitions->Entries[PART_CHIP];
        std::uint64_t chipEnd = chip.Size != 0 ? std::uint64_t{chip.Offset} + chip.Size : 0;
        // The lower of the two known chip ends is used. A 0 stands for unknown on either side, and
        // if both are unknown the chip test is skipped.
        if (limits_.ChipSize != 0 && (chipEnd == 0 || limits_.ChipSize < chipEnd)) {
            chipEnd = limits_.ChipSize;
        }
        if (chipEnd != 0 && end > chipEnd) {
            return Refuse(index, "flash range 0x%llx..0x%llx passes the chip end 0x%llx",
                          static_cast<unsigned long long>(begin),
                          static_cast<unsigned long long>(end),
                          static_cast<unsigned long long>(chipEnd));
        }
        step->FlashBegin = begin;
        step->FlashEnd = end;
        return 0;
    }

    // A partition that is only erased (the configuration): its member's
    // fields carry no data that is written.
    void ConfigErase(const ImageKind& kind) {
        const ImageSlot& s = board_->FlashLayout[kind.Slot];
        // Unlike Image, this does not look at FileLength: an empty member that is in the table
        // still leads to the erase.
        if (s.Device == nullptr || UPDATE_GetMember(table_, s.MemberIndex) == nullptr) {
            Skip(PlanAction::kAbsent, kind);
            return;
        }
        PlannedStep* step =
            Add(PlanAction::kErase, &kind, kind.Slot, kind.Partition, s.MemberIndex, nullptr);
        const PartitionEntry* entry = Entry(kind.Partition);
        // Without a partition entry the range stays 0..0, which CheckOverlaps can never find
        // overlapping another step.
        if (entry != nullptr) {
            bool nor = board_->FlashKind == FLASH_KIND_NOR;
            // NOR ranges are chip addresses, while the others start at 0 of the partition's own
            // device, the same bases that Image uses.
            step->FlashBegin = nor ? entry->Offset : 0;
            step->FlashEnd = step->FlashBegin + entry->Size;
        }
    }

    // No two steps may touch the same flash (NOR: one chip, so every pair;
    // NAND: steps on the same partition).
    int CheckOverlaps() {
        // Ranges are half open: 0x0..0x20000 and 0x20000..0x40000 may stand side by side, but
        // 0x10000..0x30000 collides with both. The later step of a pair is the one reported as
        // refused.
        bool nor = board_->FlashKind == FLASH_KIND_NOR;
        for (int i = 0; i < plan_->Count; ++i) {
            const PlannedStep& a = plan_->Steps[i];
            for (int j = i + 1; j < plan_->Count; ++j) {
                const PlannedStep& b = plan_->Steps[j];
                if (!PLAN_TouchesFlash(a) || !PLAN_TouchesFlash(b)) {
                    continue;
                }
                bool shared = nor || a.Partition == b.Partition;
                if (shared && a.FlashBegin < b.FlashEnd && b.FlashBegin < a.FlashEnd) {
                    return Refuse(b.MemberIndex,
                                  "flash range 0x%llx..0x%llx overlaps the one of member %u",
                                  static_cast<unsigned long long>(b.FlashBegin),
                                  static_cast<unsigned long long>(b.FlashEnd), a.MemberIndex);
                }
            }
        }
        return 0;
    }

  private:
    // A partition of size 0 counts as one the board does not have, so callers need to test for
    // nullptr only.
    const PartitionEntry* Entry(int part) const {
        if (part < 0 || board_->Partitions == nullptr) {
            return nullptr;
        }
        const PartitionEntry* e = &board_->Partitions->Entries[part];
        return e->Size != 0 ? e : nullptr;
    }
    static const char* Name(const PartitionEntry* e) { return e->Name; }

    const BoardProfile* board_;
    const MemberTable* table_;
    const PlanLimits& limits_;
    WritePlan* plan_;
    PlanRefusal* refusal_;
};

}  // namespace

// Turns a request into separate jobs, the combined one first and then one for each remaining bit
// in ascending order. IMAGE_UPDATE makes no job of its own; it is added to every job instead.
JobList PLAN_SplitJobs(const BoardProfile* board, std::uint32_t requestType) {
    JobList jobs{};
    const std::uint32_t update = requestType & IMAGE_UPDATE;
    std::uint32_t rest = requestType & ~static_cast<std::uint32_t>(IMAGE_UPDATE);
    // The XOR is 0 within IMAGE_ALL only when the request names exactly the supported kinds. If
    // those were bits 0 to 2, a request for all three would make one combined job, while bits 0
    // and 1 alone would make two single jobs.
    if (((board->SupportedTypes ^ rest) & IMAGE_ALL) == 0) {
        // Cleared so that the loop below does not queue these images a second time; requested bits
        // outside IMAGE_ALL still get their own jobs.
        rest &= ~IMAGE_ALL;
        jobs.Types[jobs.Count] = (board->SupportedTypes & IMAGE_ALL) | update;
        jobs.Names[jobs.Count++] = kAllJobName;
    }
    for (int n = 0; n < kImageTypeCount; ++n) {
        // The bit number doubles as the index into kImageKinds, so the order of that table has to
        // follow the bit order.
        const std::uint32_t bit = 1u << n;
        if ((rest & bit) != 0) {
            jobs.Types[jobs.Count] = bit | update;
            jobs.Names[jobs.Count++] = kImageKinds[n].MemberName;
        }
    }
    return jobs;
}

int PLAN_SlotPartition(int slot) {
    return UPDATE_SlotPartition(slot);
}

const PackageMember* PLAN_MemberNextToWeb(const BoardProfile* board, const MemberTable* table,
                                          std::uint32_t delta, std::uint32_t* index) {
    // *index is set once the position is known, even if the table then has no such member. If the
    // board gives no position, *index is left as it was.
    std::uint32_t at = 0;
    if (UPDATE_WebRelativeMember(board, delta, &at) != 0) {
        return nullptr;
    }
    if (index != nullptr) {
        *index = at;
    }
    return UPDATE_GetMember(table, at);
}

std::uint64_t PLAN_DataStart(std::uint32_t count) {
    // Widened before multiplying, so a very large count from a package cannot wrap to a low data
    // start. A short table leaves the start at kDataOffset, a longer one pushes it back.
    std::uint64_t tableEnd = kTableOffset + std::uint64_t{count} * kMemberSize;
    return tableEnd > kDataOffset ? tableEnd : kDataOffset;
}

// Returns 0 with a complete plan, or kPlanRefused with the reason in `refusal`; after a refusal
// the plan must not be carried out. Unpack steps come first, then image steps in kWriteOrder, and
// FirstImageStep marks the border.
int PLAN_Build(const BoardProfile* board, const MemberTable* table, std::uint32_t type,
               const PlanLimits& limits, WritePlan* plan, PlanRefusal* refusal) {
    std::memset(plan, 0, sizeof *plan);
    std::memset(refusal, 0, sizeof *refusal);
    plan->Type = type;
    // The memset left 0, which is a valid step index, so "no such step" needs -1.
    plan->UpdaterStep = -1;
    plan->CustomStep = -1;
    Builder b(board, table, limits, plan, refusal);

    if ((type & IMAGE_UPDATE) != 0) {
        if (b.Unpack(&IMG_Of(IMAGE_UPDATE), kUpdateMemberDelta, &plan->UpdaterStep) != 0) {
            return kPlanRefused;
        }
        // Stays false when the package has no updater or an empty one; the job then writes its
        // images itself.
        plan->FirstStage = plan->UpdaterStep >= 0;
    }
    // The customization archive is unpacked by whichever stage writes.
    if ((type & IMAGE_UBOOT) == 0 &&
        b.Unpack(nullptr, kCustomMemberDelta, &plan->CustomStep) != 0) {
        return kPlanRefused;
    }
    // A first stage writes nothing itself, but its second stage will write
    // these: a member that cannot be written refuses the job here already.
    // Every image kind in write order has its step: the write or erase of
    // what the job asks for, or the report of its progress figure when the
    // job leaves it alone. A slave image is asked for only where the board's
    // map has its partition.
    plan->FirstImageStep = plan->Count;
    const PartitionMap* map = board->Partitions;
    for (const ImageKind* kind : kWriteOrder) {
        bool asked = (type & IMG_AskedBy(*kind)) != 0;
        // A missing map counts like an empty partition, which also keeps the entry lookup from
        // following a null pointer.
        if (IMG_IsSlave(*kind) && (map == nullptr || map->Entries[kind->Partition].Size == 0)) {
            asked = false;
        }
        if (!asked) {
            // A kind that is not asked for and has no progress figure leaves no step at all.
            if (kind->Progress != 0) {
                b.Skip(PlanAction::kPass, *kind);
            }
        } else if (kind->EraseOnly) {
            b.ConfigErase(*kind);
        } else if (b.Image(*kind) != 0) {
            return kPlanRefused;
        }
    }
    // Runs last because it compares the flash ranges of all the steps, which are complete only
    // now.
    return b.CheckOverlaps();
}

int PLAN_CheckMember(const BoardProfile* board, const MemberTable* table, std::uint32_t index,
                     long long fileSize, PlanRefusal* refusal) {
    // Builder needs a plan to refer to, but CheckSource adds no step, so this one is thrown away.
    // Of the limits only FileSize matters here.
    WritePlan scratch;
    std::memset(&scratch, 0, sizeof scratch);
    std::memset(refusal, 0, sizeof *refusal);
    PlanLimits limits{};
    limits.FileSize = fileSize;
    Builder b(board, table, limits, &scratch, refusal);
    const PackageMember* m = UPDATE_GetMember(table, index);
    // The refusal stays empty in this case, so a caller has only the return value to go by.
    if (m == nullptr) {
        return kPlanRefused;
    }
    return b.CheckSource(index, *m);
}

// Checks an image that comes without a member table, so the refusal carries a reason but no
// member. A deviceSize of 0 means unknown and leaves the partition size as the bound.
int PLAN_CheckImage(const BoardProfile* board, int slot, long long size, std::uint64_t deviceSize,
                    PlanRefusal* refusal) {
    std::memset(refusal, 0, sizeof *refusal);
    int part = PLAN_SlotPartition(slot);
    const PartitionEntry* entry =
        part >= 0 && board->Partitions != nullptr ? &board->Partitions->Entries[part] : nullptr;
    if (entry == nullptr || entry->Size == 0) {
        std::snprintf(refusal->Reason, sizeof refusal->Reason,
                      "the board has no partition for slot %d", slot);
        return kPlanRefused;
    }
    std::uint64_t room = entry->Size;
    if (deviceSize != 0 && deviceSize < room) {
        room = deviceSize;
    }
    // The size is tested for being positive first, so a negative one never reaches the unsigned
    // comparison.
    if (size <= 0 || static_cast<std::uint64_t>(size) > room) {
        std::snprintf(refusal->Reason, sizeof refusal->Reason,
                      "image size %lld does not fit partition %s of %llu bytes", size, entry->Name,
                      static_cast<unsigned long long>(room));
        return kPlanRefused;
    }
    return 0;
}

namespace {
const char* ActionWord(PlanAction action) {
    switch (action) {
        case PlanAction::kWrite:
            return "write";
        case PlanAction::kErase:
            return "erase";
        case PlanAction::kUnpack:
            return "unpack";
        case PlanAction::kAbsent:
            return "absent";
        case PlanAction::kPass:
            return "pass";
    }
    // Reached only by a value outside the enumerators above; the switch has no default, so
    // compilers can warn when a new one is not handled.
    return "?";
}

__attribute__((format(printf, 2, 3))) void Append(std::string* out, const char* fmt, ...) {
    // Longer text is cut at 191 characters. A member name, the longest piece limited by its
    // format, takes at most 127 of them.
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    *out += text;
}
}  // namespace

// Gives one line for each step, in plan order, and changes neither the plan nor the table.
std::string PLAN_Describe(const BoardProfile* board, const MemberTable* table,
                          const WritePlan& plan) {
    std::string out;
    for (int i = 0; i < plan.Count; ++i) {
        const PlannedStep& s = plan.Steps[i];
        const char* name = s.Kind != nullptr ? s.Kind->MemberName : "customization";
        Append(&out, "%2d %-6s %-16s", i, ActionWord(s.Action), name);
        // Removes the padding of the name column, so that what follows is set off by its own
        // single space. The step number printed before it guarantees that the loop stops.
        while (out.back() == ' ') {
            out.pop_back();
        }
        if (s.Action != PlanAction::kPass) {
            const PackageMember* m = UPDATE_GetMember(table, s.MemberIndex);
            Append(&out, " member %u", s.MemberIndex);
            // A member with an empty name gets its number only, while an index outside the table
            // is spelled out.
            if (m == nullptr || m->FileName[0] != '\0') {
                Append(&out, " (%.127s)", m != nullptr ? m->FileName : "not in the table");
            }
        }
        if (s.Action == PlanAction::kWrite || s.Action == PlanAction::kUnpack) {
            Append(&out, " bytes %u+%u", s.FileOffset, s.FileLength);
        }
        if (PLAN_TouchesFlash(s)) {
            Append(&out, " -> %s %s 0x%llx..0x%llx by %s", s.Device,
                   board->FlashKind == FLASH_KIND_NOR ? "chip" : "offsets",
                   static_cast<unsigned long long>(s.FlashBegin),
                   static_cast<unsigned long long>(s.FlashEnd), UPDATE_WriterName(s.Writer));
        }
        // The updater's unpack step has a kind too, so the index test keeps a progress figure from
        // being printed for it.
        if (i >= plan.FirstImageStep && s.Kind != nullptr && s.Kind->Progress != 0) {
            Append(&out, "%sprogress %u%%", s.Action == PlanAction::kPass ? " " : "; ",
                   s.Kind->Progress);
        }
        out += '\n';
    }
    return out;
}
