// Per-type update dispatch: splits a request into jobs, plans them all, runs
// each with the image apply engine and keeps the package file in place
// around each job.
#include "flash/dispatch.h"

#include <cstdint>
#include <cstring>

#include "flash/board_profile.h"
#include "flash/engine.h"
#include "flash/plan.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitComm;

void SetJobName(UpdateJob* job, const char* name) {
    std::memset(job->TypeName, 0, sizeof job->TypeName);
    std::strncpy(job->TypeName, name, sizeof job->TypeName - 1);
}
}  // namespace

int UPDATE_PlanJobs(const UpdateJob* job, JobPlans* plans) {
    const JobList jobs = PLAN_SplitJobs(CurrentBoard, job->Request->UpdateType);
    plans->Count = 0;
    for (int i = 0; i < jobs.Count; ++i) {
        int r = UPDATE_PlanJob(job, jobs.Types[i], &plans->Plans[i]);
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", jobs.Names[i], r);
            return r;
        }
        plans->Names[i] = jobs.Names[i];
        plans->Count = i + 1;
    }
    return 0;
}

int UPDATE_UpdateComm(UpdateJob* job, const JobPlans* plans) {
    // A corrupt package (the usual transfer accident: a truncated file) is
    // refused by its CRC before its member table is judged. Then every job's
    // writes are checked before the first job erases anything: a bad member
    // of a later job must not leave the earlier images new and its own old.
    int r = UPDATE_CheckJobCrc(job);
    if (r != 0) {
        return r;
    }
    JobPlans planned;
    if (plans == nullptr) {
        r = UPDATE_PlanJobs(job, &planned);
        if (r != 0) {
            return r;
        }
        plans = &planned;
    }
    for (int i = 0; i < plans->Count; ++i) {
        SetJobName(job, plans->Names[i]);
        r = UPDATE_UpdateOne(job, &plans->Plans[i]);
        job->CrcChecked = false;  // each later job checks the package again
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", plans->Names[i], r);
            return r;
        }
    }
    return 0;
}

int UPDATE_UpdateOne(UpdateJob* job, const WritePlan* plan) {
    job->Type = plan->Type;

    PackageLinkRecord record;
    std::memset(&record, 0, sizeof record);
    int result = UPDATE_ApplyPackage(job, plan, &record);

    // Whatever the job did with the package path, the link made beside it
    // puts the package back.
    if (record.LinkMade != 0 && plat::Rename(record.LinkPath, record.TargetPath) != 0) {
        LOG_FILE("failed to rename %s to %s, error: %s", record.LinkPath, record.TargetPath,
                 plat::ErrorText());
    }
    return result;
}

int UPDATE_CreateHardLink(PackageLinkRecord* record) {
    if (plat::HardLink(record->TargetPath, record->LinkPath) != 0) {
        LOG_PRINT("failed to create hard link %s for %s, error %s", record->LinkPath,
                  record->TargetPath, plat::ErrorText());
        return -1;
    }
    LOG_FILE("create hard link %s success", record->LinkPath);
    return 0;
}
