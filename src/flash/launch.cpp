/*
 * Holds one launch table pointer, which the setter replaces and the getter returns.
 */
#include "flash/launch.h"

namespace {
const UpdaterLaunch* Installed = nullptr;
}  // namespace

void UPDATE_SetUpdaterLaunch(const UpdaterLaunch* launch) {
    Installed = launch;
}

const UpdaterLaunch* UPDATE_GetUpdaterLaunch() {
    return Installed;
}
