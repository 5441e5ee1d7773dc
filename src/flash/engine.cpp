// The image apply engine: one job of the per-type dispatch. Either hands the
// job to the updater the package brings along, or writes the job's images in
// a fixed order.
#include "flash/engine.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "custom/custom.h"
#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/board_profile.h"
#include "flash/launch.h"
#include "flash/plan.h"
#include "flash/writer.h"
#include "package/identity.h"
#include "package/package.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/runstop.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
constexpr std::size_t kLinkBufSize = 64;  // executable link target
constexpr std::uint32_t kMainImages = 0x03f;

int StopBeforeStep(const WritePlan* plan, int from);

// First stage: the package's updater writes the images; this run waits.
int LaunchPackageUpdater(UpdateJob* job, PackageLinkRecord* record, const PackageMember* updater,
                         const WritePlan* plan) {
    const char* pkg = job->PackagePath;
    char para[kParaSize];
    std::memset(para, 0, sizeof para);
    const UpdaterLaunch* launch = UPDATE_GetUpdaterLaunch();
    if (launch == nullptr) {
        LOG_PRINT("no updater launch installed");
        return -1;
    }

    int r = launch->Relocate(updater, pkg);
    if (r != 0) {
        return r;
    }
    std::uint32_t type = job->Type & ~static_cast<std::uint32_t>(IMAGE_UPDATE);
    launch->EncodeType(type, 0, para);
    launch->EncodeFlags(job->Request->ForceFlag, 0, para);
    LOG_PRINT("after encode, szUpdatePara: %s", para);

    char dir[kPathBufSize];
    std::memset(dir, 0, sizeof dir);
    // With the run's copy the launched updater reads that copy (handed over
    // by descriptor), never a file: a package that would have been copied
    // to /tmp first is not copied again, its directory is "/tmp" as before.
    const char* source = job->Copy != nullptr ? job->SourcePath : pkg;
    bool relocated = false;
    if (UPDATE_NeedRelocate(source) == 1) {
        const char* staged = plat::Dev(path::kStagedPackage);
        if (job->Copy == nullptr) {
            LOG_PRINT("update relocate %s -> %s", pkg, staged);
            plat::ShellLine cmd;
            cmd.Text("cp -f ").Value(pkg).Text(" ").Path(path::kStagedPackage);
            r = cmd.Run();
            if (r != 0) {
                LOG_FILE("relocate cmd %s failed.", cmd.Shown().c_str());
                return r;
            }
        } else {
            relocated = true;
        }
        std::snprintf(dir, sizeof dir, "%s", plat::Dev(path::kTmp));
    } else {
        r = UPDATE_GetBinDir(source, dir, sizeof dir);
        if (r != 0) {
            return r;
        }
    }

    char command[kLaunchCmdSize];
    if (launch->MakeLaunchCmd(dir, para, command, sizeof command) != 0) {
        return -1;
    }

    // A cut name would link or later rename the wrong file: refuse it.
    int linkLen = std::snprintf(record->LinkPath, kPathBufSize, "%s/ln%s", dir, job->TypeName);
    int targetLen = std::snprintf(record->TargetPath, kPathBufSize, "%s/%s", dir, kPackageName);
    if (linkLen < 0 || targetLen < 0 || static_cast<std::size_t>(linkLen) >= kPathBufSize ||
        static_cast<std::size_t>(targetLen) >= kPathBufSize) {
        LOG_PRINT("package directory %s too long for the package link", dir);
        std::memset(record->LinkPath, 0, sizeof record->LinkPath);
        std::memset(record->TargetPath, 0, sizeof record->TargetPath);
        return -1;
    }
    // The link is made beside a package file; the copy has none to link
    // when the package was not in that directory (relocated, or the staged
    // file the copy took the place of).
    if (!relocated && (job->Copy == nullptr || plat::Exists(record->TargetPath)) &&
        !plat::Exists(record->LinkPath)) {
        r = UPDATE_CreateHardLink(record);
        if (r != 0) {
            return r;
        }
        record->LinkMade = 1;
    }
    // A stop signal held back since the environment refresh ends the run
    // before the stage that would erase.
    if (int stop = StopBeforeStep(plan, 0); stop != 0) {
        return stop;
    }
    if (job->Copy != nullptr && PKG_HandOverCopy(job->Copy) != 0) {
        return -1;
    }
    UPDATE_SetProgress(20);
    r = launch->LaunchUpdate(dir, para);
    if (job->Copy != nullptr) {
        PKG_TakeBackCopy(job->Copy);
    }
    return r;
}

// Puts the flash applets at "/tmp/busybox" unless they are there already. A
// file there (or at "/tmp/update") counts only when this updater's user made
// it and nobody else can change it (plat::IsOwnExecutable): one left by
// another user is never run, it is replaced.
int ProvideFlashApplets() {
    const char* busybox = plat::Dev(path::kTmpBusybox);
    char target[kLinkBufSize];
    long n = plat::ReadLink(path::kSelfExe, target, sizeof target);
    bool linkRead = n >= 0 && n < static_cast<long>(sizeof target);
    // A second stage runs from the copy its first stage made.
    if ((linkRead && std::strcmp(target, busybox) == 0) || plat::IsOwnExecutable(busybox)) {
        return 0;
    }
    plat::ShellLine cmd;
    if (plat::IsOwnExecutable(plat::Dev(path::kTmpUpdate))) {
        cmd.Text("ln -s ").Path(path::kTmpUpdate).Text(" ").Path(path::kTmpBusybox);
        int r = plat::RemoveName(busybox) == 0 ? cmd.Run() : -1;
        if (r != 0) {
            LOG_PRINT("exec cmd %s failed", cmd.Shown().c_str());
        }
        return r;
    }
    if (!linkRead) {
        if (n >= 0) {
            errno = ENAMETOOLONG;
        }
        LOG_PRINT("read update link failed, error: %s", plat::ErrorText());
        return -1;
    }
    cmd.Text("cp  -f ").Value(target).Text(" ").Path(path::kTmpBusybox);
    int r = FUNC_CopyIntoFreshFile(cmd, busybox);
    if (r != 0) {
        LOG_PRINT("exec cmd %s failed", cmd.Shown().c_str());
    }
    return r;
}

// Stores the customization archive carried in the package, if any.
int LoadCustomization(const UpdateJob* job, const WritePlan* plan) {
    const PackageMember* custom =
        PLAN_MemberNextToWeb(CurrentBoard, &job->Table, kCustomMemberDelta, nullptr);
    std::int32_t length = custom != nullptr ? custom->FileLength : 0;
    LOG_FILE("customization length: %d.", length);
    if (plan->CustomStep < 0) {
        return 0;
    }
    const PlannedStep& step = plan->Steps[plan->CustomStep];
    LOG_FILE("update custom file.");
    const char* zip = plat::Dev(path::kCustomZip);
    int r = UPDATE_UnpackFile(plan->Source, static_cast<std::int32_t>(step.FileOffset),
                              static_cast<std::int32_t>(step.FileLength), zip);
    if (r != 0) {
        LOG_FILE("update unpack custom file failed.");
        return r;
    }
    LOG_FILE("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(zip) != 0) {
        LOG_FILE("load custom failed.");
    }
    return 0;
}

void RemountConfigReadOnly() {
    LOG_PRINT("remount config mtd as read-only");
    const char* fsType = nullptr;
    const NandRoots roots = UPDATE_RunNandRoots();
    if (roots.yaffs2) {
        fsType = "yaffs2";
    } else if (roots.jffs2 || roots.squashfs) {
        fsType = "jffs2";
    }
    if (fsType == nullptr) {
        LOG_PRINT("remount nothing");
        return;
    }
    plat::ShellLine cmd;
    cmd.Text("mount -o remount,ro -t ").Text(fsType).Text(" ").Path(path::kConfigBlock);
    cmd.Text(" ").Path(path::kRuntimeDir).Run();
}

// A stop signal held back since the writes began (plat::DeferStopSignals):
// the job stops here, before step `from` of the plan (its first step: before
// the job's first write). 0 when none came; else the message naming the
// signal and the images the job would have written from there on, left old,
// and 128 + the signal.
int StopBeforeStep(const WritePlan* plan, int from) {
    const int signal = plat::PendingStopSignal();
    if (signal == 0) {
        return 0;
    }
    std::string left;
    for (int i = from; i < plan->Count; ++i) {
        const PlannedStep& s = plan->Steps[i];
        if (PLAN_TouchesFlash(s)) {
            left += left.empty() ? "" : " ";
            left += s.Kind->StopWord;
        }
    }
    LOG_PRINT("%s received: the update stops before the next erase; left old: %s.",
              plat::StopSignalName(signal), left.empty() ? "nothing" : left.c_str());
    return 128 + signal;
}

// Carries out one image step: the member's "read FileName..." line, then
// its writer. A step with nothing to write leaves the partition as it is
// (erasing it without an image to put back would leave it empty).
int RunImageStep(const UpdateJob* job, const WritePlan* plan, const PlannedStep& step) {
    if (!PLAN_TouchesFlash(step)) {
        LOG_PRINT("image of slot %d not in package or board, nothing written", step.Slot);
        return 0;
    }
    const PackageMember* member = UPDATE_GetMember(&job->Table, step.MemberIndex);
    if (step.Kind->ReadShown) {
        LOG_PRINT("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                  member->FileName, member->FileLength, member->FileOffset, member->FlashOffset);
    } else {
        LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                 member->FileName, member->FileLength, member->FileOffset, member->FlashOffset);
    }
    FlashWrite write{};
    write.Writer = step.Writer;
    write.Device = plat::Dev(step.Device);
    write.Chip = plat::Dev(path::kMtd0);
    write.Applets = plat::Dev(path::kTmpBusybox);
    write.Source = plan->Source;
    write.FileOffset = step.FileOffset;
    write.Length = step.FileLength;
    write.FlashOffset = step.FlashOffset;
    return UPDATE_RunFlashWrite(write);
}

// The image steps of the plan, in order: each one the job asks for is
// announced and run, a failure either ends the job or is kept as its
// result while the job goes on; then the image's progress is reported.
int RunImageSteps(const UpdateJob* job, const WritePlan* plan) {
    int laterFailure = 0;
    for (int i = plan->FirstImageStep; i < plan->Count; ++i) {
        const PlannedStep& step = plan->Steps[i];
        const ImageKind& kind = *step.Kind;
        if (step.Action != PlanAction::kPass) {
            if (int stop = StopBeforeStep(plan, i); stop != 0) {
                return stop;
            }
            if (kind.EraseOnly) {
                RemountConfigReadOnly();
            }
            LOG_PRINT("%s", kind.Announcement);
            const int r = RunImageStep(job, plan, step);
            if (r != 0 && kind.Failure != nullptr) {
                LOG_FILE("%s", kind.Failure);
                return r;
            }
            if (r != 0) {
                LOG_PRINT("update %s failed, ulRet=%d; the job goes on", kind.ReportWord, r);
                laterFailure = laterFailure != 0 ? laterFailure : r;
            }
        }
        if (kind.Progress != 0) {
            UPDATE_SetProgress(kind.Progress);
        }
    }
    return laterFailure;
}

}  // namespace

int UPDATE_CheckJobCrc(UpdateJob* job) {
    if (job->Request->ForceFlag == 1 || job->CrcChecked) {
        return 0;
    }
    int crc = job->Copy != nullptr ? UPDATE_CompareCrc(job->ExpectedCrc, job->Copy->Crc)
                                   : UPDATE_CheckFileCrc(job->ExpectedCrc, job->PackagePath);
    if (crc != 0) {
        LOG_PRINT("update check crc failed.");
        FUNC_RemoveRunFiles();
        return -4;
    }
    job->CrcChecked = true;
    return 0;
}

int UPDATE_ApplyPackage(UpdateJob* job, const WritePlan* plan, PackageLinkRecord* record) {
    record->LinkMade = 0;

    // The plan was checked before any job ran; the package is checked again
    // for each job unless this one's check was just made.
    int r = UPDATE_CheckJobCrc(job);
    if (r != 0) {
        return r;
    }

    LOG_FILE("rm oem ");
    plat::ShellLine rmOem;
    rmOem.Text("rm -rf ").Path(path::kOemDir);
    r = rmOem.Run();
    if (r != 0) {
        LOG_FILE("rm oem : %s failed.", rmOem.Shown().c_str());
        return r;
    }

    if (plan->FirstStage) {
        const PlannedStep& step = plan->Steps[plan->UpdaterStep];
        return LaunchPackageUpdater(job, record, UPDATE_GetMember(&job->Table, step.MemberIndex),
                                    plan);
    }

    UPDATE_LoadLanguage();
    r = ProvideFlashApplets();
    if (r != 0) {
        return r;
    }
    r = LoadCustomization(job, plan);
    if (r != 0) {
        return r;
    }
    if ((job->Type & kMainImages) != 0) {
        UPDATE_StopJffs2Gc();
    }

    // A failed web content write or configuration erase does not stop the
    // job (the boot loader still follows), but the job does not succeed
    // with that partition erased or half written: its result is the job's
    // unless a later step fails as well.
    // From the first erase to the last write, a stop signal (Ctrl-C, a
    // hang-up, SIGTERM, SIGQUIT) waits: the image being written is finished,
    // with its retries, and the job stops before the next erase.
    plat::DeferStopSignals();
    return RunImageSteps(job, plan);
}
