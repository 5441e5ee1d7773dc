// Run state, the download status file and the progress file.
//
// Other programs on the recorder poll both files; the watch loop of the main
// thread polls WatchState. WatchLock is taken only around field updates and
// never while a file is written.
#include "fetch/status.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr char kStatFormat[] = "Stat:%u,DownladRate:%u";
constexpr unsigned kStatFileMode = 0777;
constexpr unsigned kRateFileMode = 0644;
constexpr std::uint32_t kProgressFailed = 101;
constexpr std::uint32_t kStateUnreadable = 5;
constexpr std::uint32_t kStateFailed = 4;

// Opens the status file for writing. A download starts it as a file of its
// own (whatever stood at the name is removed, never followed); later records
// go into that file, never through a link, and a missing file is made anew.
int OpenStatFile(bool fresh) {
    const char* file = plat::Dev(path::kDownloadStat);
    int fd = -1;
    if (!fresh) {
        fd = plat::Open(file, plat::kWrite | plat::kSync | plat::kNoFollow);
    }
    if (fd < 0) {
        fd = plat::CreateFreshFile(file, kStatFileMode);
    }
    return fd;
}

// Replaces the file's content with `text`; 0 or -1.
int ReplaceContent(int fd, const char* text) {
    std::size_t n = std::strlen(text);
    if (plat::Truncate(fd, 0) != 0 || plat::Seek(fd, 0) != 0) {
        return -1;
    }
    return plat::WriteAll(fd, text, n) == static_cast<long>(n) ? 0 : -1;
}

}  // namespace

WatchStateRec WatchState;
DownloadStatRec DownloadStat;
plat::Mutex WatchLock;

int UPDATE_InitDownloadStat(DownloadStatRec* stat) {
    {
        plat::LockGuard g(WatchLock);
        stat->TotalSize = 0;
        stat->NowSize = 0;
        stat->Stat = 1;
        stat->DownladRate = 0;
        std::memset(stat->Url, 0, sizeof stat->Url);
        std::memset(stat->LocalFile, 0, sizeof stat->LocalFile);
    }
    char record[64];
    std::snprintf(record, sizeof record, kStatFormat, 1u, 0u);
    int fd = OpenStatFile(true);
    if (fd < 0) {
        LOG_PRINT_NOEOL("failed to open");
        return -1;
    }
    if (ReplaceContent(fd, record) != 0) {
        LOG_PRINT_NOEOL("failed to write");
        plat::Close(fd);
        return -1;
    }
    plat::Close(fd);
    return 0;
}

int UPDATE_WriteDownloadStat() {
    std::uint32_t state;
    std::uint32_t rate;
    {
        plat::LockGuard g(WatchLock);
        state = DownloadStat.Stat;
        rate = DownloadStat.DownladRate;
    }
    char record[64];
    std::snprintf(record, sizeof record, kStatFormat, state, rate);
    int fd = OpenStatFile(false);
    if (fd < 0) {
        LOG_PRINT_NOEOL("failed to open");
        return -1;
    }
    // The file is emptied only once the lock is held, so that a writer that
    // cannot take the lock leaves the previous record intact.
    bool locked = plat::LockExclusive(fd) == 0;
    if (locked) {
        if (ReplaceContent(fd, record) != 0) {
            LOG_PRINT_NOEOL("failed to write");
            plat::Unlock(fd);
            plat::Close(fd);
            return -1;
        }
        plat::Unlock(fd);
    }
    plat::Close(fd);
    UPDATE_SetProgress(0);
    return 0;
}

void UPDATE_ReadDownloadStat(std::uint32_t* rate, std::uint32_t* state) {
    const char* file = plat::Dev(path::kDownloadStat);
    if (!plat::Exists(file)) {
        *state = kStateFailed;
        *rate = 0;
        return;
    }
    int fd = plat::Open(file, plat::kRead);
    if (fd < 0) {
        LOG_PRINT_NOEOL("failed to open");
        return;
    }
    char text[64] = {};
    std::size_t used = 0;
    while (used < sizeof text - 1) {
        long n = plat::Read(fd, text + used, sizeof text - 1 - used);
        if (n <= 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    plat::Close(fd);
    unsigned parsedState = 0;
    unsigned parsedRate = 0;
    std::sscanf(text, kStatFormat, &parsedState, &parsedRate);
    *state = parsedState;
    *rate = parsedRate;
}

void UPDATE_MergeDownloadRate(std::uint32_t* progress) {
    std::uint32_t state = kStateUnreadable;
    std::uint32_t rate = 0;
    UPDATE_ReadDownloadStat(&rate, &state);
    if (state == 0 || state == 1) {
        *progress = static_cast<std::uint32_t>((static_cast<std::uint64_t>(*progress) + rate) / 2);
        return;
    }
    LOG_PRINT("Download failed err is[%u]\n", state);
    UPDATE_RemoveDownloadFiles();
    *progress = kProgressFailed;
}

void UPDATE_RemoveDownloadFiles() {
    plat::ShellLine cmd;
    cmd.Text("rm -rf ").Path(path::kStagedPackage).Text(" ").Path(path::kDownloadStat).Run();
}

void UPDATE_SetProgress(std::uint32_t progress) {
    bool downloading;
    {
        plat::LockGuard g(WatchLock);
        downloading = DownloadStat.Url[0] != '\0';
    }
    if (progress <= 100 && downloading) {
        UPDATE_MergeDownloadRate(&progress);
    }
    const char* file = plat::Dev(path::kUpdateRate);
    int fd = plat::CreateFreshFile(file, kRateFileMode);
    if (fd < 0) {
        LOG_FILE("failed to open %s fd %d \n", file, fd);
    } else {
        char text[16];
        int n = std::snprintf(text, sizeof text, "%u", progress);
        plat::WriteAll(fd, text, static_cast<std::size_t>(n));
        plat::Close(fd);
    }
    if (progress == kProgressFailed) {
        UPDATE_SetWatchState(-1, 0, 0);
    } else {
        UPDATE_SetWatchState(0, static_cast<std::int32_t>(progress), 0);
    }
}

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
