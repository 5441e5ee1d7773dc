// Relaunch from a temporary copy, the package's own updater and delegation.
#include "front/relaunch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "flash/board_profile.h"
#include "flash/plan.h"
#include "front/update.h"
#include "package/copy.h"
#include "package/decision.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "platform/sys.h"

std::atomic<int> LaunchInProgress{0};

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

// A downloaded updater is only run from a package whose data matches the CRC
// its head announces (unless the operator forced the update), and, with
// signing keys built in, only from a package signed by one of them. Both were
// computed when the run's copy was taken.
int CheckPackageBeforeLaunch(const UpdateRequest* request, const PackageCopy* copy) {
    if (copy->Signature != 0) {
        LOG_PRINT("update check signature failed.\n");
        return -4;
    }
    const bool noDowngrade = UPDATE_NoDowngrade && UPDATE_SignatureRequired();
    if (request->ForceFlag == 1 && !noDowngrade) {
        return 0;
    }
    char head[kHeadSize + 1] = {};
    std::memcpy(head, copy->Head, kHeadSize);
    PackageHead fields;
    PKG_ParseHead(head, &fields);
    // The packaged updater of an older package may know no such rule: it
    // is not run at all.
    if (UPDATE_CheckNoDowngradeInstalled(fields.PubVersion) != 0) {
        return -2;
    }
    if (request->ForceFlag == 1) {
        return 0;
    }
    if (UPDATE_CompareCrc(PKG_CrcValue(fields.CrcSum), copy->Crc) != 0) {
        LOG_PRINT("update check crc failed.\n");
        return -4;
    }
    return 0;
}

// The delegation once the package is this run's copy; the caller releases
// the copy and the table.
int DelegateFromCopy(UpdateRequest* request, const char* szExtraPara, const char* pszBinFile,
                     const PackageCopy* copy, MemberTable* table) {
    *table = UPDATE_GetFileStruct(copy->Path);
    if (table->Members == nullptr) {
        LOG_PRINT("update failed! please try again!\n");
        UPDATE_SetFailed(-1);
        return -1;
    }
    std::uint32_t index = 0;
    const PackageMember* member = nullptr;
    if (UPDATE_WebRelativeMember(CurrentBoard, kUpdateMemberDelta, &index) == 0) {
        member = UPDATE_GetMember(table, index);
    }
    if (member == nullptr || member->FileLength == 0) {
        LOG_PRINT("RelocateUpdate failed.\n");
        UPDATE_SetFailed(0);
        return -1;
    }
    // The updater member passes the check every planned member passes
    // before anything is unpacked from it.
    PlanRefusal refusal;
    if (PLAN_CheckMember(CurrentBoard, table, index, copy->Size, &refusal) != 0) {
        LOG_PRINT("package member %u (%s) refused: %s; nothing run.\n", refusal.MemberIndex,
                  refusal.MemberName, refusal.Reason);
        LOG_PRINT("RelocateUpdate failed.\n");
        UPDATE_SetFailed(-1);
        return -1;
    }
    int r = CheckPackageBeforeLaunch(request, copy);
    if (r != 0) {
        UPDATE_SetFailed(r);
        return r;
    }
    // The launch command is known before the updater is unpacked: one that
    // does not fit is refused before anything is put in place.
    char directory[512] = {};
    r = UPDATE_GetBinDir(pszBinFile, directory, sizeof directory);
    if (r != 0) {
        return r;
    }
    char szUpdatePara[kParaSize] = {};
    UPDATE_EncodePara(request, szExtraPara, szUpdatePara);
    char command[kLaunchCmdSize];
    if (UPDATE_MakeLaunchCmd(directory, szUpdatePara, command, sizeof command) != 0) {
        UPDATE_SetFailed(-1);
        return -1;
    }
    r = RelocateUpdate(member, copy->Path);
    if (r != 0) {
        LOG_PRINT("RelocateUpdate failed.\n");
        UPDATE_SetFailed(r);
        return r;
    }
    if (PKG_HandOverCopy(copy) != 0) {
        UPDATE_SetFailed(-1);
        return -1;
    }
    r = UPDATE_LaunchUpdate(directory, szUpdatePara);
    PKG_TakeBackCopy(copy);
    return r;
}

}  // namespace

int UPDATE_RunFromTmp(char** argv, const char* password) {
    constexpr const char* kLogUnit = kUnitComm;
    char target[64];
    long n = plat::ReadLink(path::kSelfExe, target, sizeof target);
    if (n < 0 || n >= static_cast<long>(sizeof target)) {
        if (n >= 0) {
            errno = ENAMETOOLONG;
        }
        LOG_PRINT("read update link failed, error: %s\n", plat::ErrorText());
        return -1;
    }
    const char* selfCopy = plat::Dev(path::kSelfCopy);
    if (std::strcmp(target, selfCopy) == 0 ||
        std::strcmp(target, plat::Dev(path::kTmpBusybox)) == 0) {
        return 0;
    }
    plat::ShellLine cmd;
    cmd.Text("cp  -f ").Value(target).Text(" ").Value(selfCopy);
    int r = FUNC_CopyIntoFreshFile(cmd, selfCopy);
    if (r != 0) {
        LOG_FILE("failed to exec cmd %s, iRet %d\n", cmd.Shown().c_str(), r);
        return r;
    }
    int e = plat::ExecReplaceWithSecret(selfCopy, argv, password);
    LOG_FILE("failed to start progress %s \n", selfCopy);
    return e;
}

int RelocateUpdate(const PackageMember* member, const char* pszBinFile) {
    LOG_FILE("replace update ......\n");
    LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", member->FileName,
             member->FileLength, member->FileOffset, pszBinFile);
    const char* target = plat::Dev(path::kTmpBusybox);
    int r = UPDATE_UnpackFile(pszBinFile, member->FileOffset, member->FileLength, target);
    if (r != 0) {
        LOG_FILE("unpack update to %s failed.\n", target);
    }
    return r;
}

namespace {
// The launch command in `line`; false, with the message, when it does not
// fit `size` (at most kLaunchCmdSize) bytes.
bool MakeLaunchLine(const char* directory, const char* szUpdatePara, std::size_t size,
                    plat::ShellLine* line) {
    line->Text("chmod +x ").Path(path::kTmpBusybox).Text("; ").Path(path::kTmpBusybox);
    line->Text(" update -local ").Value(directory).Text(" ");
    const char* p = szUpdatePara;
    while (*p != '\0') {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        line->Value(std::string_view(start, static_cast<std::size_t>(p - start))).Text(" ");
    }
    line->Text(" -loop");
    // A cut command could end inside a quoted word and run something other
    // than what was asked for: refuse it instead.
    const std::size_t limit = size < kLaunchCmdSize ? size : kLaunchCmdSize;
    if (!line->Fits(limit)) {
        LOG_PRINT("Launch update cmd too long (%zu characters, max %zu).\n", line->Size(),
                  limit == 0 ? 0 : limit - 1);
        return false;
    }
    return true;
}
}  // namespace

int UPDATE_MakeLaunchCmd(const char* directory, const char* szUpdatePara, char* command,
                         std::size_t size) {
    plat::ShellLine line;
    if (!MakeLaunchLine(directory, szUpdatePara, size, &line)) {
        return -1;
    }
    line.CopyTo(command, size);
    return 0;
}

int UPDATE_LaunchUpdate(const char* directory, const char* szUpdatePara) {
    plat::ShellLine line;
    if (!MakeLaunchLine(directory, szUpdatePara, kLaunchCmdSize, &line)) {
        return -1;
    }
    const char* command = line.Shown().c_str();
    LOG_FILE("%s\n", command);
    LOG_PRINT("Launch update cmd (%s)\n", command);
    // The command's words, run without a shell, so that this stage knows the
    // launched one and waits for it whatever signal comes (a shell between
    // them could end and leave it running alone).
    plat::ShellLine().Text("chmod +x ").Path(path::kTmpBusybox).Run();
    plat::Argv stage;
    stage << plat::Dev(path::kTmpBusybox) << "update"
          << "-local" << directory;
    for (const char* p = szUpdatePara; *p != '\0';) {
        while (*p == ' ') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ') {
            ++p;
        }
        if (p != start) {
            stage << std::string(start, static_cast<std::size_t>(p - start)).c_str();
        }
    }
    stage << "-loop";
    LaunchInProgress.store(1);
    int r = stage.RunStage();
    LaunchInProgress.store(0);
    if (r != 0) {
        LOG_PRINT("Launch update cmd (%s) failed\n", command);
    }
    return r;
}

int UPDATE_Delegate(UpdateRequest* request, const char* szExtraPara) {
    if (request->TransType > kTransCloud) {
        UPDATE_Usage();
        return -1;
    }
    int r = UPDATE_CheckRemote(request);
    if (r != 0) {
        plat::LogClose();
        return r;
    }
    char szRemoteFile[kPathBufSize] = {};
    char pszBinFile[kPathBufSize] = {};
    UPDATE_GetBinPath(request, szRemoteFile, pszBinFile);
    r = UPDATE_GetRemoteBin(request->TransType, request->remote, request->user, request->password,
                            szRemoteFile, request->cloud);
    if (r != 0) {
        LOG_PRINT("Get File failed.\n");
        UPDATE_SetFailed(r);
        return r;
    }
    PackageCopy copy;
    if (UPDATE_OpenPackage(request->TransType, szRemoteFile, false, &copy) != 0) {
        LOG_PRINT("update failed! please try again!\n");
        UPDATE_SetFailed(-1);
        return -1;
    }
    MemberTable table{nullptr, 0};
    r = DelegateFromCopy(request, szExtraPara, pszBinFile, &copy, &table);
    UPDATE_FreeFileStruct(&table);
    PKG_ReleaseCopy(&copy);
    return r;
}
