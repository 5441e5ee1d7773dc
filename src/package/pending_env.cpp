// Parts of the package subsystem that are not built yet: each fails.
#include <cstring>

#include "package/decision.h"
#include "package/dispatch.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/version.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

int UPDATE_NeedUpdateEnv() { return 0; }
int UPDATE_UpdateEnvCrc() {
    LOG_PRINT("not built: boot environment refresh");
    return -1;
}
