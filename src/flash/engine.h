// The image apply engine, single-image mode and the slave board.
#pragma once

#include "flash/dispatch.h"
#include "package/request.h"

int UPDATE_ApplyPackage(UpdateJob* job, PackageLinkRecord* record);
// The package CRC of a job, unless the request is forced or the CRC was found
// right for this job already (CrcChecked, which it then sets): 0, or -4 after
// "update check crc failed." with the run files removed.
int UPDATE_CheckJobCrc(UpdateJob* job);
int UPDATE_LoadSlave(UpdateJob* job);
int UPDATE_LoadSingleImage(UpdateRequest* request);
long long UPDATE_GetFileSize(const char* path);
