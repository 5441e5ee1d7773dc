// Per-type update dispatch: splits a request into jobs for the image apply
// engine and keeps the package file in place around each job.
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
constexpr char kAllJobName[] = "All.bin";

// The job's type as the engine gets it: the All set narrowed to what the
// board has, the Update bit of the request added.
std::uint32_t CompleteType(const UpdateJob* job, std::uint32_t type) {
    if (type == IMAGE_ALL) {
        type = CurrentBoard->SupportedTypes & IMAGE_ALL;
    }
    if ((job->Request->UpdateType & IMAGE_UPDATE) != 0) {
        type |= IMAGE_UPDATE;
    }
    return type;
}

struct JobList {
    std::uint32_t Types[kImageTypeCount + 1];
    const char* Names[kImageTypeCount + 1];
    int Count;
};

// The jobs of the request, in the order they run.
JobList SplitJobs(const UpdateJob* job) {
    JobList jobs{};
    std::uint32_t rest = job->Request->UpdateType & ~static_cast<std::uint32_t>(IMAGE_UPDATE);
    if (((CurrentBoard->SupportedTypes ^ rest) & IMAGE_ALL) == 0) {
        rest &= ~IMAGE_ALL;
        jobs.Types[jobs.Count] = IMAGE_ALL;
        jobs.Names[jobs.Count++] = kAllJobName;
    }
    for (int n = 0; n < kImageTypeCount; ++n) {
        std::uint32_t bit = 1u << n;
        if ((rest & bit) != 0) {
            jobs.Types[jobs.Count] = bit;
            jobs.Names[jobs.Count++] = kImageKinds[n].MemberName;
        }
    }
    return jobs;
}

void SetJob(UpdateJob* job, std::uint32_t type, const char* name) {
    job->Type = type;
    std::memset(job->TypeName, 0, sizeof job->TypeName);
    std::strncpy(job->TypeName, name, sizeof job->TypeName - 1);
}
}  // namespace

int UPDATE_PlanJobs(const UpdateJob* job) {
    const JobList jobs = SplitJobs(job);
    for (int i = 0; i < jobs.Count; ++i) {
        WritePlan plan;
        int r = UPDATE_PlanJob(job, CompleteType(job, jobs.Types[i]), &plan);
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", jobs.Names[i], r);
            return r;
        }
    }
    return 0;
}

int UPDATE_UpdateComm(UpdateJob* job) {
    // A corrupt package (the usual transfer accident: a truncated file) is
    // refused by its CRC before its member table is judged. Then every job's
    // writes are checked before the first job erases anything: a bad member
    // of a later job must not leave the earlier images new and its own old.
    int r = UPDATE_CheckJobCrc(job);
    if (r != 0) {
        return r;
    }
    r = UPDATE_PlanJobs(job);
    if (r != 0) {
        return r;
    }
    const JobList jobs = SplitJobs(job);
    for (int i = 0; i < jobs.Count; ++i) {
        SetJob(job, jobs.Types[i], jobs.Names[i]);
        r = UPDATE_UpdateOne(job);
        job->CrcChecked = false;  // each later job checks the package again
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", jobs.Names[i], r);
            return r;
        }
    }
    return 0;
}

int UPDATE_UpdateOne(UpdateJob* job) {
    job->Type = CompleteType(job, job->Type);

    PackageLinkRecord record;
    std::memset(&record, 0, sizeof record);
    int result = UPDATE_ApplyPackage(job, &record);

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
