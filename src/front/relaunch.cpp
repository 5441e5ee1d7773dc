// Relaunch from a temporary copy, the package's own updater and delegation.
#include "front/relaunch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

std::atomic<int> LaunchInProgress{0};

int UPDATE_RunFromTmp(char** argv) {
    constexpr const char* kLogUnit = kUnitComm;
    char target[64];
    long n = plat::ReadLink(path::kSelfExe, target, sizeof target);
    if (n < 0 || n >= static_cast<long>(sizeof target)) {
        LOG_PRINT("read update link failed, error: %s\n", plat::ErrorText());
        return -1;
    }
    const char* selfCopy = plat::Dev(path::kSelfCopy);
    if (std::strcmp(target, selfCopy) == 0 || std::strcmp(target, plat::Dev(path::kTmpBusybox)) == 0) {
        return 0;
    }
    std::string cmd = "cp  -f " + plat::ShellQuote(target) + " " + plat::ShellQuote(selfCopy);
    int r = FUNC_System(cmd.c_str());
    if (r != 0) {
        LOG_FILE("failed to exec cmd %s, iRet %d\n", cmd.c_str(), r);
        return r;
    }
    int e = plat::ExecReplace(selfCopy, argv);
    LOG_FILE("failed to start progress %s \n", selfCopy);
    return e;
}
