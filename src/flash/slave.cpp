// Slave board images, written from the same package after the main board's.
#include <cstdint>

#include "fetch/status.h"
#include "flash/board_profile.h"
#include "flash/engine.h"
#include "flash/engine_parts.h"
#include "flash/plan.h"
#include "package/package.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

struct SlaveStep {
    std::uint32_t Bits;  // the slave type and its main-board counterpart
    int Partition;       // must have a non-zero size in the partition map
    int Slot;
    const char* Announcement;
    const char* Failure;
    std::uint32_t Progress;  // 0: none
};

constexpr SlaveStep kSlaveSteps[] = {
    {IMAGE_UIMAGE | IMAGE_SLAVE_KERNEL, PART_KERNEL_SLAVE, SLOT_SLAVE_KERNEL,
     "update slave uImage......", "update slave uImage failed.", 90},
    {IMAGE_PROGRAM | IMAGE_SLAVE_PROGRAM, PART_PROGRAM_SLAVE, SLOT_SLAVE_PROGRAM,
     "update slave program......", "update slave program failed.", 95},
    {IMAGE_UBOOT | IMAGE_SLAVE_UBOOT, PART_UBOOT_SLAVE, SLOT_SLAVE_UBOOT,
     "loading slave u-boot.bin....", "update uboot failed.", 0},
};
}  // namespace

int UPDATE_LoadSlave(UpdateJob* job) {
    WritePlan plan;
    int r = UPDATE_PlanJob(job, job->Type, &plan);
    if (r != 0) {
        return r;
    }
    return UPDATE_LoadSlavePlanned(job, &plan);
}

int UPDATE_LoadSlavePlanned(UpdateJob* job, const WritePlan* plan) {
    const PartitionMap* map = CurrentBoard->Partitions;
    for (const SlaveStep& step : kSlaveSteps) {
        bool present = map != nullptr && map->Entries[step.Partition].Size != 0;
        if ((job->Type & step.Bits) != 0 && present) {
            if (int stop = UPDATE_StopBeforeErase(plan, step.Slot); stop != 0) {
                return stop;
            }
            LOG_PRINT("%s", step.Announcement);
            int r = UPDATE_WriteSlot(job, plan, step.Slot, false);
            if (r != 0) {
                LOG_FILE("%s", step.Failure);
                return r;
            }
        }
        if (step.Progress != 0) {
            UPDATE_SetProgress(step.Progress);
        }
    }
    return 0;
}
