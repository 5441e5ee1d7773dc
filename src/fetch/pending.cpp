// Parts of the acquisition subsystem that are not built yet.
#include <cstring>

#include "fetch/fetch.h"
#include "fetch/status.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

WatchStateRec WatchState;
DownloadStatRec DownloadStat;
plat::Mutex WatchLock;

void UPDATE_SetWatchState(std::int32_t errCode, std::int32_t progress, std::int32_t done) {
    plat::LockGuard g(WatchLock);
    if (errCode != 0) {
        WatchState.ErrCode = errCode;
    } else {
        WatchState.Progress = progress;
        WatchState.Done = done;
    }
}
WatchStateRec UPDATE_GetWatchState() {
    plat::LockGuard g(WatchLock);
    return WatchState;
}
void UPDATE_ResetRunState() {
    plat::LockGuard g(WatchLock);
    std::memset(&WatchState, 0, sizeof WatchState);
    std::memset(&DownloadStat, 0, sizeof DownloadStat);
}
void UPDATE_SetProgress(std::uint32_t progress) {
    UPDATE_SetWatchState(progress == 101 ? -1 : 0, static_cast<std::int32_t>(progress), 0);
}
int UPDATE_GetPackageHead(std::uint16_t, const char*, const char*, const char*, const char*,
                          const char*, char*, char*) {
    LOG_PRINT("not built: package fetch");
    return -1;
}
int UPDATE_GetRemoteBin(std::uint16_t, const char*, const char*, const char*, const char*,
                        const char*) {
    LOG_PRINT("not built: package fetch");
    return -1;
}
int UPDATE_NeedRelocate(const char*) { return 1; }
int UPDATE_GetBinDir(const char*, char*, std::size_t) { return -1; }
