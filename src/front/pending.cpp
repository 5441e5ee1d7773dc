// Steps whose parts are not built yet. Each fails loudly, never succeeds.
#include <cstdio>

#include "fetch/status.h"
#include "front/relaunch.h"
#include "front/update.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

int RelocateUpdate(const PackageMember*, const char*) {
    LOG_PRINT("not built: unpacking the package's updater");
    return -1;
}

int UPDATE_LaunchUpdate(const char*, const char*) {
    LOG_PRINT("not built: launching the package's updater");
    return -1;
}

int UPDATE_Delegate(UpdateRequest* request, const char* szExtraPara) {
    if (request->TransType > 5) {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckRemote(request) != 0) {
        return -1;
    }
    LOG_PRINT("not built: delegation of \"%s\" to the package's updater", szExtraPara);
    return -1;
}

void UPDATE_SetFailed(int code) {
    UPDATE_SetProgress(101);
    UPDATE_SetWatchState(code, 0, 0);
}

void* UPDATE_LoadUpdate(void*) {
    LOG_PRINT("not built: the update worker");
    UPDATE_SetFailed(-1);
    return nullptr;
}

void UPDATE_ReportResult(const UpdateRequest*) {}
