// Per-type update dispatch (unit update_comm).
#pragma once

#include <cstdint>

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
