// The entry point and the run sequence of one update.
#include "front/update.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch/http.h"
#include "fetch/status.h"
#include "flash/applets.h"
#include "flash/board_profile.h"
#include "flash/engine.h"
#include "flash/launch.h"
#include "flash/writer.h"
#include "front/relaunch.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runstop.h"
#include "platform/secret.h"
#include "platform/sys.h"
#include "platform/text.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

char szExtraPara[kParaSize];

struct Applet {
    const char* name;
    int (*entry)(int, char**);
};
const Applet kApplets[] = {
    {"update", update},
    {"flashcp", flashcp_main},
    {"flash_eraseall", flash_eraseall_main},
};

const UpdaterLaunch kUpdaterLaunch = {
    RelocateUpdate,       UPDATE_EncodeType,   UPDATE_EncodeFlags,
    UPDATE_MakeLaunchCmd, UPDATE_LaunchUpdate,
};

// Set by the worker when its body has returned.
std::atomic<int> g_workerReturned{0};

void* WorkerBody(void* request) {
    UPDATE_LoadUpdate(request);
    g_workerReturned.store(1);
    return nullptr;
}

void FreeRequest(UpdateRequest* request) {
    std::free(request);
}

}  // namespace

int UPDATE_InitMutex() {
    return WatchLock.Init();
}

int UPDATE_Fix(int /*value*/) {
    return 0;
}

int FUNC_CountPidLine(const char* line) {
    int count = 0;
    if (line[0] != '\0' && line[0] != '\n') {
        count = 1;
        for (const char* p = line; *p != '\0'; ++p) {
            if (*p == ' ') {
                ++count;
            }
        }
    }
    return count;
}

int FUNC_CountPid(const char* name) {
    plat::ShellLine pidof;
    pidof.Text("pidof ").Value(name).Text(" > ").Path(path::kPsResult);
    // The shell's redirection follows links: it writes into a file made here.
    int fresh = plat::CreateFreshFile(plat::Dev(path::kPsResult), 0644);
    if (fresh < 0) {
        LOG_FILE("FUNC_CountPid(), create %s failed: %s", plat::Dev(path::kPsResult),
                 plat::ErrorText());
        return -1;
    }
    plat::Close(fresh);
    pidof.Run();
    char line[500];
    int n = plat::ShellLine().Text("cat ").Path(path::kPsResult).ReadFirstLine(line, sizeof line);
    if (n < 0) {
        LOG_FILE("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    if (n == 0) {
        LOG_FILE("fgets psResult file failed");
        return -1;
    }
    int count = FUNC_CountPidLine(line);
    LOG_FILE("Runing %s count is: %d", name, count);
    plat::ShellLine().Text("rm -rf ").Path(path::kPsResult).Run();
    return count;
}

void UPDATE_LogStart(int argc, char** argv, const UpdateRequest* request) {
    // The command line as given, except that a password given with -p or
    // -password is shown masked, and the download URL of -skyport without its
    // credentials and query: neither may reach the log or the console.
    char buf[512] = {};
    std::size_t used = 0;
    for (int i = 0; i < argc && used < sizeof buf - 1; ++i) {
        const char* before = i > 1 ? argv[i - 1] : "";
        bool secret = std::strcmp(before, "-p") == 0 || std::strcmp(before, "-password") == 0;
        std::string url = std::strcmp(before, "-skyport") == 0 ? plat::MaskUrl(argv[i]) : "";
        const char* shown = secret ? kPasswordMask : url.empty() ? argv[i] : url.c_str();
        int n = std::snprintf(buf + used, sizeof buf - used, "%s ", shown);
        if (n < 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        if (used > sizeof buf - 1) {
            used = sizeof buf - 1;
        }
    }
    LOG_PRINT("Start update process: %s", buf);
    LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:******",
             request->TransType, request->UpdateType, request->ForceFlag, request->remote,
             request->user);
}

int UPDATE_Watch() {
    LOG_PRINT("Begin to start watch!");
    int result = 0;
    int best = 0;
    int stalls = 0;
    unsigned graceMs = 0;
    while (stalls <= 600) {
        unsigned seq = FailureReportSeq.load();
        WatchStateRec s = UPDATE_GetWatchState();
        if ((seq & 1u) != 0 || seq != FailureReportSeq.load()) {
            plat::SleepMillis(1);  // a failure report is half done
            continue;
        }
        // A progress report of 101 (a failed download seen by the blending)
        // sets -1 just before the worker reports the failure with its own
        // code. Give that report a moment, so the run ends with the real code.
        if (s.ErrCode == -1 && seq == 0 && graceMs < 1000) {
            plat::SleepMillis(10);
            graceMs += 10;
            continue;
        }
        if (s.ErrCode != 0) {
            result = s.ErrCode;
            LOG_PRINT("err:%d!\n", result);
            return result;
        }
        if (s.Done == 1 || s.Progress > 99) {
            return result;
        }
        if (s.Progress > best) {
            best = s.Progress;
            stalls = 0;
        } else if (LaunchInProgress.load() == 0) {
            ++stalls;
        }
        plat::SleepSeconds(1);
    }
    return -5;
}

int update(int argc, char** argv) {
    std::memset(szExtraPara, 0, sizeof szExtraPara);
    UPDATE_ResetRunState();
    UPDATE_ForgetNandRoots();
    if (UPDATE_SelectBoard(&CurrentBoard) != 0) {
        return -1;
    }
    UPDATE_SetFlashBytes(static_cast<long long>(UPDATE_BoardFlashBytes(CurrentBoard)));
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        for (const auto& applet : kApplets) {
            if (std::strcmp(argv[1], applet.name) == 0) {
                return applet.entry(argc - 1, argv + 1);
            }
        }
    }
    auto* request = static_cast<UpdateRequest*>(std::calloc(1, sizeof(UpdateRequest)));
    if (request == nullptr) {
        FUNC_Reboot();
        return -1;
    }
    int parsed = UPDATE_ParseArgs(argc, argv, request, szExtraPara);
    // The image this one was executed from handed the password over by
    // descriptor: its argument vector shows an empty word in its place.
    char handed[sizeof request->password];
    if (plat::TakeSecret(handed, sizeof handed)) {
        plat::CopyCut(request->password, sizeof request->password, handed);
        std::memset(handed, 0, sizeof handed);
    }
    if (parsed == -1) {
        // The request is released on success too: nothing else holds it.
        int r = UPDATE_Delegate(request, szExtraPara);
        FreeRequest(request);
        return r != 0 ? r : 0;
    }
    if (request->FixFlag == 1) {
        int r = UPDATE_Fix(request->FixValue);
        FreeRequest(request);
        return r;
    }
    if (request->UpdateType == 0) {
        if (request->InfoMode == 0) {
            UPDATE_ShowVersion(0);
        } else if (request->InfoMode == 20) {
            UPDATE_ShowVersion(20);
        } else if (request->InfoMode == 30) {
            UPDATE_Usage();
        }
        FreeRequest(request);
        std::fflush(stdout);
        return 0;
    }
    if (UPDATE_RunFromTmp(argv, request->password) != 0) {
        FreeRequest(request);
        FUNC_Reboot();
        return -1;
    }
    // One run at a time: the lock is held by every stage and tool of the
    // run that took it. Without the lock file the count below still holds.
    const plat::RunLock lock = plat::TakeRunLock(plat::Dev(path::kRunLock));
    if (lock == plat::RunLock::kBusy || FUNC_CountPid(argv[0]) > 1) {
        std::printf("Update is running, please wait.\n");
        std::fflush(stdout);
        FreeRequest(request);
        return -1;
    }
    const char* logPath = plat::Dev(path::kUpdateLog);
    if (plat::LogOpen(logPath) != 0) {
        std::printf("Open log file %s failed\n", logPath);
        std::fflush(stdout);
    }
    UPDATE_LogStart(argc, argv, request);
    int r = UPDATE_CheckRemote(request);
    if (r != 0) {
        FreeRequest(request);
        plat::LogClose();
        return r;
    }

    int result = 0;
    bool worker = false;
    if (request->DebugFlag == 1) {
        const bool checkOnly = request->CheckFlag == 1;
        result = UPDATE_LoadSingleImage(request);
        if (result != 0) {
            LOG_PRINT("load or update failed!");
            FreeRequest(request);
            plat::LogClose();
            FUNC_RemoveRunFiles();
            if (checkOnly) {  // a failed check-only run never reboots
                return result;
            }
            plat::ShellLine cmd;
            cmd.Text("sleep 3;").Path(path::kTmpReboot).Text(";sleep 1;reboot;sleep 2;echo r > ");
            cmd.Path(path::kResetHook).Run();
            return result;
        }
    } else {
        if (UPDATE_InitMutex() != 0) {
            LOG_PRINT("Init mutex failed!");
            FreeRequest(request);
            plat::LogClose();
            FUNC_Reboot();
            return -1;
        }
        g_workerReturned.store(0);
        if (FUNC_CreateThread(WorkerBody, request) != 0) {
            LOG_PRINT("load or update failed!");
            FreeRequest(request);
            plat::LogClose();
            FUNC_Reboot();
            return -1;
        }
        worker = true;
        result = UPDATE_Watch();
        if (result == -5 && ConfirmPending.load() != 0) {
            plat::RestoreTerminal();
            LOG_PRINT("\r\nno answer to the boot loader question: nothing written.");
        }
        if (result != 0) {
            if (request->CheckFlag == 0) {
                LOG_PRINT("Update failed. System reboot soon...");
                request->RebootFlag = 1;
                request->CheckFlag = 0;
            } else {
                LOG_PRINT("load or update failed!err:%d\n", result);
                request->RebootFlag = 0;
                FUNC_RemoveRunFiles();
            }
        }
    }
    UPDATE_UnlockFlash();
    if (result == 0) {
        UPDATE_ReportResult(request);
    }
    if (request->RebootFlag == 1 && request->CheckFlag == 0) {
        if (result == 0) {
            LOG_PRINT_NOEOL("Update success. System reboot now...");
        }
        FUNC_Reboot();
    }
    bool returned = true;
    if (worker) {
        // After success the worker still writes the record and "done!". After
        // a reported failure it is past its last report and about to return;
        // after a stall it may be blocked for good, and is left alone.
        unsigned waitedMs = 0;
        while (g_workerReturned.load() == 0 && (result == 0 || (result != -5 && waitedMs < 5000))) {
            plat::SleepMillis(10);
            waitedMs += 10;
        }
        returned = g_workerReturned.load() != 0;
    }
    if (returned) {
        FreeRequest(request);
        plat::LogClose();
    }
    return result;
}

void UPDATE_InstallFrontEnd() {
    UPDATE_SetUpdaterLaunch(&kUpdaterLaunch);
}

int UpdateMain(int argc, char** argv) {
    // The memory of a run holds the FTP password: no core file, no dump.
    plat::KeepMemoryPrivate();
    plat::InitDeviceRoot();
    UPDATE_InstallFrontEnd();
    return update(argc, argv);
}
