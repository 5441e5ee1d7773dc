// Per-type update dispatch: splits a request into jobs for the image apply
// engine and keeps the package file in place around each job.
#include "package/dispatch.h"

#include <cstdint>
#include <cstring>

#include "flash/board_profile.h"
#include "flash/engine.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitComm;
constexpr char kAllJobName[] = "All.bin";

// Zeroes the whole name field first, so nothing of the previous job's name remains, and copies at
// most one character less than its size, so the text stays terminated even when a longer name is
// cut.
void SetJob(UpdateJob* job, std::uint32_t type, const char* name) {
    job->Type = type;
    std::memset(job->TypeName, 0, sizeof job->TypeName);
    std::strncpy(job->TypeName, name, sizeof job->TypeName - 1);
}
}  // namespace

// Reuses the one job for each image in turn and stops at the first failure, whose result it
// returns; images after it are not attempted. IMAGE_UPDATE is masked out here because it gets no
// job of its own: UPDATE_UpdateOne reads it from the request again.
int UPDATE_UpdateComm(UpdateJob* job) {
    std::uint32_t rest = job->Request->UpdateType & ~static_cast<std::uint32_t>(IMAGE_UPDATE);
    std::uint32_t supported = CurrentBoard->SupportedTypes;

    // True when request and board agree on every bit of IMAGE_ALL (0x0A3). With 0x027 supported, a
    // rest of 0x023 differs only in 0x004, outside the set, so one job covers it; a rest of 0x021
    // also differs in 0x002 and goes image by image.
    if (((supported ^ rest) & IMAGE_ALL) == 0) {
        rest &= ~IMAGE_ALL;
        SetJob(job, IMAGE_ALL, kAllJobName);
        int r = UPDATE_UpdateOne(job);
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", kAllJobName, r);
            return r;
        }
    }
    for (int n = 0; n < kImageTypeCount; ++n) {
        std::uint32_t bit = 1u << n;
        if ((rest & bit) == 0) {
            continue;
        }
        SetJob(job, bit, ImageFileName[n]);
        int r = UPDATE_UpdateOne(job);
        if (r != 0) {
            LOG_PRINT("update %s failed! ulRet=%d", ImageFileName[n], r);
            return r;
        }
    }
    return 0;
}

int UPDATE_UpdateOne(UpdateJob* job) {
    std::uint32_t type = job->Type;
    if (type == IMAGE_ALL) {
        // Narrows the set to what the board has: 0x027 supported gives 0x023, without the 0x080
        // bit.
        type = CurrentBoard->SupportedTypes & IMAGE_ALL;
    }
    if ((job->Request->UpdateType & IMAGE_UPDATE) != 0) {
        type |= IMAGE_UPDATE;
    }
    job->Type = type;

    PackageLinkRecord record;
    // LinkMade has to start at zero, as the rename below depends on it. A failed rename is only
    // logged; the caller still gets the result of the apply.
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

// TargetPath is the existing file and LinkPath the new name. LinkMade is left for the caller to
// set; without it UPDATE_UpdateOne does not rename the link back.
int UPDATE_CreateHardLink(PackageLinkRecord* record) {
    if (plat::HardLink(record->TargetPath, record->LinkPath) != 0) {
        LOG_PRINT("failed to create hard link %s for %s, error %s", record->LinkPath,
                  record->TargetPath, plat::ErrorText());
        return -1;
    }
    LOG_FILE("create hard link %s success", record->LinkPath);
    return 0;
}
