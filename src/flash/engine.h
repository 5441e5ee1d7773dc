// The image apply engine, single-image mode and the slave board.
#pragma once

#include "flash/dispatch.h"
#include "package/request.h"

int UPDATE_ApplyPackage(UpdateJob* job, PackageLinkRecord* record);
int UPDATE_LoadSlave(UpdateJob* job);
int UPDATE_LoadSingleImage(UpdateRequest* request);
long long UPDATE_GetFileSize(const char* path);
