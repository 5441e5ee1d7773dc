// Parts of the flash subsystem that are not built yet.
#include <cstdio>

#include "flash/applets.h"
#include "flash/engine.h"
#include "flash/writer.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

int flashcp_main(int, char**) {
    std::fprintf(stderr, "update: flashcp not built\n");
    return 1;
}
int flash_eraseall_main(int, char**) {
    std::fprintf(stderr, "update: flash_eraseall not built\n");
    return 1;
}
