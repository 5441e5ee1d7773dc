// One job the way the dispatch runs it: the package CRC, then the plan,
// then the engine carrying the plan out.
#pragma once

#include "flash/dispatch.h"
#include "flash/engine.h"
#include "flash/plan.h"

namespace enginetest {

inline int PlanAndApply(UpdateJob* job, PackageLinkRecord* record) {
    WritePlan plan;
    int r = UPDATE_CheckJobCrc(job);
    if (r == 0) {
        r = UPDATE_PlanJob(job, job->Type, &plan);
    }
    return r != 0 ? r : UPDATE_ApplyPackage(job, &plan, record);
}

}  // namespace enginetest
