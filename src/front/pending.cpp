// Steps whose parts are not built yet. Each fails loudly, never succeeds.
#include <cstdio>

#include "fetch/status.h"
#include "front/relaunch.h"
#include "front/update.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

void UPDATE_SetFailed(int code) {
    UPDATE_SetProgress(101);
    UPDATE_SetWatchState(code, 0, 0);
}

