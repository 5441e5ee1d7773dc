// HTTP(S) download of the package into the staging file, resumed in the same
// run when the transfer stalls after some data has arrived. libcurl (and the
// TLS stack under it) is loaded at the first download, so that every other
// run of the program stays small.
#include "fetch/http.h"

// Types and constants only: the functions come from the loaded library.
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/fetch.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr long kLowSpeedLimit = 1;  // bytes per second ...
constexpr long kLowSpeedTime = 30;  // ... for this many seconds ends an attempt
constexpr long kMaxRedirects = 3;
constexpr std::uint32_t kMinPackageSize = 10240;
constexpr std::uint32_t kStatTooSmall = 2;
constexpr std::uint32_t kStatFailed = 4;

// The libcurl entry points this download uses.
struct CurlApi {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
};

// Loads libcurl once; nullptr (after logging why) when it cannot be used.
const CurlApi* Curl() {
    static CurlApi api;
    static int state = 0;  // 0 not tried, 1 loaded, -1 failed
    if (state == 0) {
        state = -1;
        const plat::LibrarySlot slots[] = {
            {"curl_easy_init", reinterpret_cast<void**>(&api.easy_init)},
            {"curl_easy_setopt", reinterpret_cast<void**>(&api.easy_setopt)},
            {"curl_easy_perform", reinterpret_cast<void**>(&api.easy_perform)},
            {"curl_easy_getinfo", reinterpret_cast<void**>(&api.easy_getinfo)},
            {"curl_easy_cleanup", reinterpret_cast<void**>(&api.easy_cleanup)},
        };
        if (!plat::LoadLibrarySymbols(UPDATE_CURL_LIBRARY, slots, sizeof slots / sizeof slots[0])) {
            LOG_PRINT("cannot load %s: %s", UPDATE_CURL_LIBRARY, plat::LibraryError());
            return nullptr;
        }
        state = 1;
    }
    return state == 1 ? &api : nullptr;
}

// libcurl's double counts as a whole number: unknown (-1) and anything
// negative become 0, values beyond 32 bits saturate.
std::uint32_t Whole(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

void SetStat(DownloadStatRec* stat, std::uint32_t value) {
    plat::LockGuard g(WatchLock);
    stat->Stat = value;
}

void RemoveDownload() {
    std::string cmd =
        "rm -rf " + plat::QDev(path::kStagedPackage) + " " + plat::QDev(path::kDownloadStat);
    FUNC_System(cmd.c_str());
}

// The classic progress callback is what this download reports through; its
// deprecation in newer libcurl does not change its behaviour.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetOptions(const CurlApi& c, CURL* curl, const char* url, FILE* out) {
    c.easy_setopt(curl, CURLOPT_URL, url);
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWrite);
    c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, out);
    c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
}

// The announced length and the bytes received in the last attempt.
void AttemptSizes(const CurlApi& c, CURL* curl, double* announced, double* received) {
    *announced = -1;
    *received = 0;
    c.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, announced);
    c.easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD, received);
}
#pragma GCC diagnostic pop

}  // namespace

std::size_t UPDATE_HttpWrite(void* data, std::size_t size, std::size_t count, void* stream) {
    FILE* out = static_cast<FILE*>(stream);
    std::size_t written = std::fwrite(data, size, count, out);
    std::fflush(out);
    plat::SleepMillis(1);
    return written;
}

int UPDATE_HttpProgress(void*, double dlTotal, double dlNow, double, double) {
    {
        plat::LockGuard g(WatchLock);
        DownloadStat.Stat = 0;
        DownloadStat.TotalSize = dlTotal;
        DownloadStat.NowSize = dlNow;
        DownloadStat.DownladRate = dlTotal > 0 ? Whole(dlNow * 100.0 / dlTotal) : 0;
    }
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpDownload(DownloadStatRec* stat) {
    // Without libcurl nothing is fetched, and nothing of the download is
    // left behind, as after a failed transfer.
    const CurlApi* api = Curl();
    if (api == nullptr) {
        RemoveDownload();
        return -1;
    }
    FILE* out = std::fopen(stat->LocalFile, "w+b");
    if (out == nullptr) {
        LOG_PRINT("Fail to open file\n");
        return -1;
    }
    // Unbuffered from the start: every chunk reaches the file at once.
    std::setvbuf(out, nullptr, _IONBF, 0);
    char url[256];
    std::snprintf(url, sizeof url, "%s", stat->Url);
    CURL* curl = api->easy_init();
    if (curl == nullptr) {
        std::fclose(out);
        LOG_PRINT_NOEOL("NULL pointer");
        return -1;
    }
    const CurlApi& c = *api;
    SetOptions(c, curl, url, out);

    std::int32_t resumeFrom = 0;
    CURLcode result;
    for (;;) {
        result = c.easy_perform(curl);
        long code = 0;
        c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (result != CURLE_OK || code != 200) {
            LOG_PRINT("Http breakpoint transmission fails. err is %d/%d\n",
                      static_cast<int>(result), static_cast<int>(code));
        }
        double announced;
        double received;
        AttemptSizes(c, curl, &announced, &received);
        std::uint32_t got = Whole(received);
        std::int64_t next = static_cast<std::int64_t>(resumeFrom) + got;
        if (next > INT32_MAX) {
            // Beyond a signed 32-bit offset: no resume.
            break;
        }
        resumeFrom = static_cast<std::int32_t>(next);
        c.easy_setopt(curl, CURLOPT_RESUME_FROM, static_cast<long>(resumeFrom));
        if (!(result == CURLE_OPERATION_TIMEDOUT && got != 0 && Whole(announced) != got)) {
            break;
        }
    }

    if (result != CURLE_OK) {
        c.easy_cleanup(curl);
        SetStat(stat, kStatFailed);
        std::fclose(out);
        UPDATE_WriteDownloadStat();
        RemoveDownload();
        LOG_PRINT_NOEOL("Fail to call curl_easy_perform, err:%d", static_cast<int>(result));
        return static_cast<int>(kStatFailed);
    }
    double announced;
    double received;
    AttemptSizes(c, curl, &announced, &received);
    std::uint32_t final;
    if (Whole(announced) >= kMinPackageSize) {
        SetStat(stat, 0);
        final = 0;
    } else {
        SetStat(stat, kStatTooSmall);
        final = kStatTooSmall;
        UPDATE_WriteDownloadStat();
        LOG_PRINT_NOEOL("File too small, maybe no file on website.");
    }
    c.easy_cleanup(curl);
    std::fclose(out);
    return static_cast<int>(final);
}

int UPDATE_DownloadBin(const char* url) {
    const char* staged = plat::Dev(path::kStagedPackage);
    if (plat::Exists(staged)) {
        return 0;
    }
    int r = UPDATE_InitDownloadStat(&DownloadStat);
    if (r != 0) {
        LOG_PRINT_NOEOL("failed to init download stat");
        return r;
    }
    if (std::strlen(staged) >= sizeof DownloadStat.LocalFile) {
        // A cut name would point somewhere else.
        LOG_PRINT("Fail to open file\n");
        return -1;
    }
    {
        plat::LockGuard g(WatchLock);
        std::snprintf(DownloadStat.Url, sizeof DownloadStat.Url, "%s", url);
        std::snprintf(DownloadStat.LocalFile, sizeof DownloadStat.LocalFile, "%s", staged);
    }
    return UPDATE_HttpDownload(&DownloadStat);
}
