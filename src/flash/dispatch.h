// Per-type update dispatch (unit update_comm).
#pragma once

#include <cstdint>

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

int UPDATE_UpdateComm(UpdateJob* job);
// Builds and checks the write plan of every job of the request, as
// UPDATE_UpdateComm will run them; 0, or the first refusal's result (logged).
int UPDATE_PlanJobs(const UpdateJob* job);
int UPDATE_UpdateOne(UpdateJob* job);
int UPDATE_CreateHardLink(PackageLinkRecord* record);
