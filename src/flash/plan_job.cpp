// The plan of a job on this recorder: the package size and the devices'
// real geometry read from the system, the tools the steps run checked.
#include <cstring>

#include "flash/dispatch.h"
#include "flash/plan.h"
#include "flash/writer.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
// Gathers what the pure plan builder needs from the system, the package size and the flash
// geometry, and turns a job into a checked WritePlan. On NOR one query of the whole-chip device is
// enough; on NAND the device of each slot is measured, and bad blocks are counted for the
// requested slots whose writer skips them. PLAN_Build then judges the steps, and the tools of the
// write steps are checked last. Devices are opened for reading only, so a refusal leaves the
// partitions as they were.
constexpr const char* kLogUnit = kUnitUpdate;
}  // namespace

std::uint64_t UPDATE_DeviceBadBytes(const char* device, std::uint32_t* blocks) {
    *blocks = 0;
    int fd = plat::Open(device, plat::kRead);
    if (fd < 0) {
        return 0;
    }
    plat::MtdInfo info{};
    std::uint64_t bad = 0;
    if (plat::MtdGetInfo(fd, &info) == 0 && info.type == plat::kMtdNandFlash &&
        info.erasesize != 0) {
        // Probes whole erase blocks at their start offsets: a size of 0x60000 with 0x20000 blocks
        // probes 0, 0x20000 and 0x40000. The zero check above is needed because a zero step would
        // never end this loop.
        for (std::uint64_t at = 0; at + info.erasesize <= info.size; at += info.erasesize) {
            // Only a positive answer counts as bad; an error counts like a good block. Two bad
            // blocks of 0x20000 bytes give a count of 2 and a result of 0x40000.
            if (plat::MtdGetBadBlock(fd, static_cast<long long>(at)) > 0) {
                ++*blocks;
                bad += info.erasesize;
            }
        }
    }
    plat::Close(fd);
    return bad;
}

std::uint64_t UPDATE_DeviceSize(const char* device) {
    int fd = plat::Open(device, plat::kRead);
    if (fd < 0) {
        return 0;
    }
    plat::MtdInfo info{};
    std::uint64_t size = plat::MtdGetInfo(fd, &info) == 0 ? info.size : 0;
    plat::Close(fd);
    return size;
}

int UPDATE_PlanJob(const UpdateJob* job, std::uint32_t type, WritePlan* plan) {
    PlanLimits limits{};
    limits.FileSize = plat::FileSize(job->PackagePath);
    if (limits.FileSize < 0) {
        LOG_PRINT("package %s unreadable (%s): nothing written.", job->PackagePath,
                  plat::ErrorText());
        return kPlanRefused;
    }
    const bool nor = CurrentBoard->FlashKind == FLASH_KIND_NOR;
    if (nor) {
        int fd = plat::Open(plat::Dev(path::kMtd0), plat::kRead);
        plat::MtdInfo info{};
        // If the open or the query fails, both chip figures stay 0, which PlanLimits defines as
        // unknown.
        if (fd >= 0 && plat::MtdGetInfo(fd, &info) == 0) {
            limits.ChipSize = info.size;
            limits.ChipEraseSize = info.erasesize;
        }
        if (fd >= 0) {
            plat::Close(fd);
        }
    } else {
        // Has to be set before the second loop below, where the roots decide the writer and so
        // whether bad blocks are counted at all.
        limits.Roots = UPDATE_RunNandRoots();
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const char* device = UPDATE_SlotDevice(slot);
            limits.SlotDeviceSize[slot] = device != nullptr ? UPDATE_DeviceSize(device) : 0;
        }
        // Bad blocks of the partitions this job writes through a writer that
        // skips them.
        for (const ImageKind* kind : kWriteOrder) {
            const char* device = UPDATE_SlotDevice(kind->Slot);
            const FlashWriter writer =
                UPDATE_ChooseWriter(CurrentBoard->FlashKind, kind->Slot, limits.Roots);
            if ((type & IMG_AskedBy(*kind)) == 0 || device == nullptr ||
                !UPDATE_WriterSkipsBadBlocks(writer)) {
                continue;
            }
            limits.SlotBadBytes[kind->Slot] =
                UPDATE_DeviceBadBytes(device, &limits.SlotBadBlocks[kind->Slot]);
        }
    }

    PlanRefusal refusal;
    if (PLAN_Build(CurrentBoard, &job->Table, type, limits, plan, &refusal) != 0) {
        LOG_PRINT("package member %u (%s) refused: %s; no partition touched.", refusal.MemberIndex,
                  refusal.MemberName, refusal.Reason);
        return kPlanRefused;
    }
    // The plan only borrows this pointer, so the path's storage must outlive the plan.
    plan->Source = job->PackagePath;
    // A NAND partition is erased before its writer runs: the writer must be
    // there to run.
    for (int i = 0; i < plan->Count; ++i) {
        const PlannedStep& s = plan->Steps[i];
        const char* tool = UPDATE_WriterTool(s.Writer);
        // NOR writers have no tool of their own (nullptr) and pass here, as do steps that only
        // erase or unpack.
        if (s.Action == PlanAction::kWrite && tool != nullptr &&
            !plat::IsReadableExecutable(tool)) {
            LOG_PRINT("flash writer %s for member %u can not run: no partition touched.", tool,
                      s.MemberIndex);
            return kPlanRefused;
        }
    }
    return 0;
}
