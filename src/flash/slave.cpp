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
// Writes the slave board images of a job by walking kWriteOrder and taking only the slave kinds.
// UPDATE_LoadSlave first builds a plan; a caller that already holds one enters at
// UPDATE_LoadSlavePlanned. The first stop or failed write ends the walk, and its code is returned.
constexpr const char* kLogUnit = kUnitUpdate;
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
    for (const ImageKind* kind : kWriteOrder) {
        if (!IMG_IsSlave(*kind)) {
            continue;
        }
        // Without a partition map, or with a zero size for this role, the image is passed over
        // without an error even when the job asks for it.
        bool present = map != nullptr && map->Entries[kind->Partition].Size != 0;
        if ((job->Type & IMG_AskedBy(*kind)) != 0 && present) {
            if (int stop = UPDATE_StopBeforeErase(plan, kind->Slot); stop != 0) {
                return stop;
            }
            LOG_PRINT("%s", kind->Announcement);
            int r = UPDATE_WriteSlot(job, plan, kind->Slot, false);
            if (r != 0) {
                LOG_FILE("%s", kind->Failure);
                return r;
            }
        }
        // Also reached for slave kinds that were passed over, so the progress figure still
        // advances.
        if (kind->Progress != 0) {
            UPDATE_SetProgress(kind->Progress);
        }
    }
    return 0;
}
