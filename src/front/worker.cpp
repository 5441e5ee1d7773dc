// The update worker: fetch, decide, confirm, write, record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/board_profile.h"
#include "flash/dispatch.h"
#include "front/update.h"
#include "package/copy.h"
#include "package/decision.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runstop.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
constexpr std::size_t kAnswerSize = 512;

bool CoversAllSet(const UpdateRequest* request) {
    return ((CurrentBoard->SupportedTypes ^ request->UpdateType) & IMAGE_ALL) == 0;
}

void WriteUpdateRecord(const char* packageInner) {
    char pub[kVersionSize] = "Unknown";
    char inner[kVersionSize] = "Unknown";
    char date[kBuildDateSize] = "";
    char time[kBuildTimeSize] = "";
    UPDATE_GetVersion(pub, inner, date, time);
    const char* recordPath = plat::Dev(path::kUpdateRecord);
    std::FILE* f = std::fopen(recordPath, "w+");
    if (f == nullptr) {
        std::printf("Open recent update log file %s failed\n", recordPath);
        std::fflush(stdout);
        return;
    }
    std::fprintf(f, "Previous Verion: %s\n", inner);
    std::fprintf(f, "Upgraded Verion: %s\n", packageInner);
    std::fflush(f);
    plat::ShellLine().Text("date>>").Path(path::kUpdateRecord).Run();
    std::fclose(f);
}

}  // namespace

std::atomic<unsigned> FailureReportSeq{0};

void UPDATE_SetFailed(int code) {
    // The progress report of 101 sets ErrCode to -1 before the real code
    // replaces it. The sequence is odd while both steps are under way; the
    // watch rereads until it sees an even, unchanged sequence, so it only ever
    // acts on the final code.
    FailureReportSeq.fetch_add(1);
    UPDATE_SetProgress(101);
    UPDATE_SetWatchState(code, 0, 0);
    FailureReportSeq.fetch_add(1);
}

void* UPDATE_LoadUpdate(void* arg) {
    const auto* request = static_cast<const UpdateRequest*>(arg);
    LOG_FILE("UPDATE_LoadUpdate\n");

    auto* compatlist = static_cast<char*>(std::calloc(1, kCompatSize));
    if (compatlist == nullptr) {
        LOG_PRINT("compare version failed.\n");
        UPDATE_SetFailed(-1);
        return nullptr;
    }
    char szRemoteFile[kPathBufSize] = {};
    char pszBinFile[kPathBufSize] = {};
    // One byte beyond the head so that it always reads as a terminated text.
    char head[kHeadSize + 1] = {};
    std::uint32_t expectedCrc = 0;
    UPDATE_GetBinPath(request, szRemoteFile, pszBinFile);

    // The package is read once, into the copy every later step reads.
    PackageCopy copy;
    int r = UPDATE_GetPackageHead(request->TransType, request->remote, request->user,
                                  request->password, szRemoteFile, request->cloud, head, compatlist,
                                  &copy, request->CheckFlag == 1);
    if (r != 0) {
        LOG_PRINT("compare version failed.\n");
        std::free(compatlist);
        UPDATE_SetFailed(r);
        return nullptr;
    }
    // The compatibility list must be a terminated text inside its 1792 bytes.
    compatlist[kCompatSize - 1] = '\0';

    MemberTable table = UPDATE_GetFileStruct(copy.Path);
    if (table.Members == nullptr) {
        LOG_PRINT("update failed! please try again!\n");
        PKG_ReleaseCopy(&copy);
        std::free(compatlist);
        UPDATE_SetFailed(-1);
        return nullptr;
    }

    // An updater with signing keys takes nothing further from a package
    // they do not vouch for, forced or not.
    if (copy.Signature != 0) {
        LOG_PRINT("update check signature failed.\n");
        FUNC_RemoveRunFiles();
        std::free(compatlist);
        UPDATE_FreeFileStruct(&table);
        PKG_ReleaseCopy(&copy);
        UPDATE_SetFailed(-4);
        return nullptr;
    }

    if ((request->UpdateType & IMAGE_UBOOT) && !(request->UpdateType & IMAGE_UPDATE)) {
        LOG_PRINT_NOEOL("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            LOG_PRINT("\r\nuser quit updating u-boot.bin!\n");
            std::free(compatlist);
            UPDATE_FreeFileStruct(&table);
            PKG_ReleaseCopy(&copy);
            UPDATE_SetFailed(-1);
            return nullptr;
        }
    }

    r = UPDATE_CheckUpdateValid(request->ForceFlag, head, compatlist, &expectedCrc);
    if (r != 0) {
        LOG_PRINT("check update valid failed.\n");
        std::free(compatlist);
        UPDATE_FreeFileStruct(&table);
        PKG_ReleaseCopy(&copy);
        UPDATE_SetFailed(r);
        return nullptr;
    }

    UpdateJob job{};
    job.Request = request;
    std::snprintf(job.PackagePath, sizeof job.PackagePath, "%s", copy.Path);
    std::snprintf(job.SourcePath, sizeof job.SourcePath, "%s", pszBinFile);
    job.Copy = &copy;
    job.Table = table;
    job.ExpectedCrc = expectedCrc;
    // The jobs' plans, when they had to be made before the dispatch.
    JobPlans plans;
    const JobPlans* planned = nullptr;
    bool crcChecked = false;
    if (request->UpdateType & IMAGE_UBOOT) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            // The environment is rewritten for the new boot loader only when
            // the package that brings it is intact (unless forced).
            if (request->ForceFlag != 1) {
                if (UPDATE_CompareCrc(expectedCrc, copy.Crc) != 0) {
                    LOG_PRINT("update check crc failed.\n");
                    FUNC_RemoveRunFiles();
                    std::free(compatlist);
                    UPDATE_FreeFileStruct(&table);
                    PKG_ReleaseCopy(&copy);
                    UPDATE_SetFailed(-4);
                    return nullptr;
                }
                crcChecked = true;
            }
            // Nor for a package whose writes would be refused: the jobs are
            // planned here, and run as planned.
            r = UPDATE_PlanJobs(&job, &plans);
            if (r != 0) {
                LOG_PRINT("update failed! please try again!, ulRet=%d\n", r);
                std::free(compatlist);
                UPDATE_FreeFileStruct(&table);
                PKG_ReleaseCopy(&copy);
                UPDATE_SetFailed(r);
                return nullptr;
            }
            // The refresh erases: a stop signal waits until the end of the
            // writes (the run then stops before the next erase).
            plat::DeferStopSignals();
            r = UPDATE_UpdateEnvCrc();
            if (r != 0) {
                LOG_PRINT("\nfailed to update back env iRet %d.\n", r);
                std::free(compatlist);
                UPDATE_FreeFileStruct(&table);
                PKG_ReleaseCopy(&copy);
                UPDATE_SetFailed(-1);
                return nullptr;
            }
            planned = &plans;
            LOG_PRINT("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            LOG_PRINT("\nno need to update envcrc bakenvcrc. ");
        }
    }
    std::free(compatlist);

    if (request->CheckFlag == 1) {
        if (!crcChecked && UPDATE_CompareCrc(expectedCrc, copy.Crc) != 0) {
            LOG_PRINT("update check crc failed.\n");
            FUNC_RemoveRunFiles();
            UPDATE_FreeFileStruct(&table);
            PKG_ReleaseCopy(&copy);
            UPDATE_SetFailed(-4);
            return nullptr;
        }
        UPDATE_FreeFileStruct(&table);
        PKG_ReleaseCopy(&copy);
        UPDATE_SetWatchState(0, 0, 1);
        return nullptr;
    }

    if (DaemonsKilled == 0) {
        FUNC_KillDaemons();
    }
    job.CrcChecked = crcChecked;
    r = UPDATE_UpdateComm(&job, planned);
    if (r != 0) {
        LOG_PRINT("update failed! please try again!, ulRet=%d\n", r);
        UPDATE_FreeFileStruct(&table);
        PKG_ReleaseCopy(&copy);
        UPDATE_SetFailed(r);
        return nullptr;
    }

    // The request's flags are read before the 100 % report: from then on the
    // main thread may conclude the run.
    const bool coversAll = CoversAllSet(request);
    UPDATE_SetProgress(99);
    if (request->CheckFlag == 0) {
        UPDATE_SetProgress(100);
    }
    if (coversAll) {
        WriteUpdateRecord(head);
    }
    LOG_PRINT("done!\n");
    UPDATE_FreeFileStruct(&table);
    PKG_ReleaseCopy(&copy);
    FUNC_RemoveTempFiles();
    return nullptr;
}

int FUNC_ReadLine(char* answer) {
    std::size_t len = 0;
    bool escape = false;
    bool bracket = false;
    for (;;) {
        std::fflush(stdout);
        unsigned char c = 0;
        long n = plat::Read(0, &c, 1);
        if (n <= 0) {
            c = 13;
        }
        if (c == 13) {
            answer[len] = '\0';
            return 0;
        }
        if (c == 8) {
            if (len > 0) {
                --len;
                std::fputs("\b \b", stdout);
            }
        } else if (c == 27) {
            escape = true;
        } else if (c == '[') {
            if (escape) {
                bracket = true;
            }
        } else if (c >= 'A' && c <= 'D' && bracket) {
            escape = false;
            bracket = false;
        } else if (c >= 32 && c <= 126) {
            if (len < kAnswerSize - 1) {
                answer[len++] = static_cast<char>(c);
                std::fputc(c, stdout);
            }
        }
    }
}

std::atomic<int> ConfirmPending{0};

int UPDATE_ConfirmUboot() {
    plat::TermState saved;
    // The terminal goes back to this state however the run ends: answered,
    // unanswered (the watch gives up), or ended by a signal meanwhile.
    if (plat::TermGet(&saved) == 0) {
        plat::KeepTerminalForExit(&saved);
    }
    ConfirmPending.store(1);
    plat::TermState work = saved;
    plat::TermNoEcho(&work);
    std::printf(
        "\r\nplease make sure the device will not be powered off or rebooted while updating!");
    std::printf("\r\nplease confirm (y/n):");
    std::fflush(stdout);
    if (plat::TermApplyFlush(&work) != 0) {
        LOG_FILE("Set Attributes First Failed!\n");
    }
    plat::TermRaw(&work);
    if (plat::TermApplyFlush(&work) != 0) {
        LOG_FILE("Set Attributes Second Failed!\n");
    }
    char answer[kAnswerSize] = {};
    FUNC_ReadLine(answer);
    plat::TermApplyNow(&saved);
    plat::RestoreTerminal();
    ConfirmPending.store(0);
    return (std::strcmp(answer, "yes") == 0 || std::strcmp(answer, "y") == 0) ? 0 : -1;
}

void UPDATE_ReportResult(const UpdateRequest* request) {
    constexpr const char* kLogUnit = kUnitComm;
    if (request->UpdateType & IMAGE_UPDATE) {
        return;
    }
    if (CoversAllSet(request)) {
        LOG_PRINT("update all success!\n");
        return;
    }
    for (const ImageKind& kind : kImageKinds) {
        if ((request->UpdateType & kind.Bit) != 0 && kind.ReportWord != nullptr) {
            LOG_PRINT("update %s success!\n", kind.ReportWord);
        }
    }
}
