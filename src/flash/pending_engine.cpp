// Parts of the flash subsystem that are not built yet.
#include <cstdio>

#include "flash/engine.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

int UPDATE_LoadSingleImage(UpdateRequest*) {
    LOG_PRINT("not built: single-image update");
    return -1;
}
int UPDATE_ApplyPackage(UpdateJob*, PackageLinkRecord*) {
    LOG_PRINT("not built: image apply engine");
    return -1;
}
