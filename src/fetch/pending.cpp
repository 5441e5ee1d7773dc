// Parts of the acquisition subsystem that are not built yet.
#include "fetch/fetch.h"
#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;
}

// Ignores its arguments, so neither output buffer is written before the -1.
int UPDATE_GetPackageHead(std::uint16_t, const char*, const char*, const char*, const char*,
                          const char*, char*, char*) {
    LOG_PRINT("not built: package fetch");
    return -1;
}
int UPDATE_GetRemoteBin(std::uint16_t, const char*, const char*, const char*, const char*,
                        const char*) {
    LOG_PRINT("not built: package fetch");
    return -1;
}
// Answers 1 whatever the path, without logging.
int UPDATE_NeedRelocate(const char*) {
    return 1;
}
// Fails without a log line and leaves the buffer as the caller passed it.
int UPDATE_GetBinDir(const char*, char*, std::size_t) {
    return -1;
}
