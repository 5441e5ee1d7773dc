// Per-type update dispatch (unit update_comm).
#pragma once

#include <cstdint>

#include "flash/plan.h"
#include "package/copy.h"
#include "package/package.h"
#include "package/request.h"

struct UpdateJob {
    const UpdateRequest* Request;
    std::uint32_t Type;
    char TypeName[64];
    char PackagePath[512];
    MemberTable Table;
    std::uint32_t ExpectedCrc;
    // The package CRC was found right for the job about to run (checked
    // ahead of the plans); the engine does not compute it again.
    bool CrcChecked;
    // The run's copy of the package (package/copy.h): PackagePath names it,
    // its CRC was computed when it was taken, and a launched updater gets
    // it by descriptor. SourcePath is where the package came from (for the
    // launched updater's package directory). Without a copy (nullptr) the
    // engine reads the package at PackagePath.
    const PackageCopy* Copy;
    char SourcePath[512];
};

struct PackageLinkRecord {
    char LinkPath[513];
    char TargetPath[513];
    int LinkMade;
};

// The jobs of a request, each with its write plan, in the order they run:
// planned once, before the first job erases anything, and run as planned.
struct JobPlans {
    int Count;
    const char* Names[kImageTypeCount + 1];
    WritePlan Plans[kImageTypeCount + 1];
};

// Builds and checks the write plan of every job of the request; 0, or the
// first refusal's result (logged).
int UPDATE_PlanJobs(const UpdateJob* job, JobPlans* plans);
// Runs the request's jobs: with `plans` from UPDATE_PlanJobs (after the
// package CRC was checked), or, without, planned here after the CRC check.
int UPDATE_UpdateComm(UpdateJob* job, const JobPlans* plans = nullptr);
// Runs one planned job and puts the package back in place after it.
int UPDATE_UpdateOne(UpdateJob* job, const WritePlan* plan);
int UPDATE_CreateHardLink(PackageLinkRecord* record);
