// Parts of the customization subsystem that are not built yet.
#include "custom/custom.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

int UPDATE_LoadCustom(const char*) {
    LOG_FILE("not built: custom package");
    return -1;
}
void UPDATE_LoadLanguage() { LOG_FILE("not built: language configuration"); }
