// Run state, download status file and progress file.
#pragma once

#include <cstdint>

#include "platform/sys.h"

struct WatchStateRec {
    std::int32_t ErrCode;
    std::int32_t Progress;
    std::int32_t Done;
};

struct DownloadStatRec {
    double TotalSize;
    double NowSize;
    std::uint32_t DownladRate;
    std::uint32_t Stat;
    char Url[256];
    char LocalFile[128];
};

extern WatchStateRec WatchState;
extern DownloadStatRec DownloadStat;
extern plat::Mutex WatchLock;

int UPDATE_InitDownloadStat(DownloadStatRec* stat);
int UPDATE_WriteDownloadStat();
void UPDATE_ReadDownloadStat(std::uint32_t* rate, std::uint32_t* state);
void UPDATE_MergeDownloadRate(std::uint32_t* progress);
// Removes the staged package and the download status file (a failed download).
void UPDATE_RemoveDownloadFiles();
void UPDATE_SetProgress(std::uint32_t progress);
void UPDATE_SetWatchState(std::int32_t errCode, std::int32_t progress, std::int32_t done);
// Reads WatchState under WatchLock.
WatchStateRec UPDATE_GetWatchState();
// Clears WatchState and DownloadStat (start of a run).
void UPDATE_ResetRunState();
