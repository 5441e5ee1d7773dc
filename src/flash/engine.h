// The image apply engine and single-image mode.
#pragma once

#include "flash/dispatch.h"
#include "flash/plan.h"
#include "package/request.h"

// Runs one job as its plan (UPDATE_PlanJob, checked before any job ran)
// says: hands it to the updater the package brings along, or carries out the
// plan's image steps.
int UPDATE_ApplyPackage(UpdateJob* job, const WritePlan* plan, PackageLinkRecord* record);
// The package CRC of a job, unless the request is forced or the CRC was found
// right for this job already (CrcChecked, which it then sets): 0, or -4 after
// "update check crc failed." with the run files removed.
int UPDATE_CheckJobCrc(UpdateJob* job);
int UPDATE_LoadSingleImage(UpdateRequest* request);
long long UPDATE_GetFileSize(const char* path);
