// The "/.version" reader on arbitrary file contents, in a private device root.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzz_root.h"
#include "package/identity.h"
#include "platform/paths.h"

namespace {
// Each run overwrites the version file in a temporary root made once at start, then reads it back
// through UPDATE_GetVersion. Whatever the contents, the reader must return 0 and leave four
// terminated strings.
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-version", {});
    // Make must run first, because it sets the root that Dev maps into.
    g_file = plat::Dev(path::kVersionFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char pub[kVersionSize] = "";
    char inner[kVersionSize] = "";
    char date[kBuildDateSize] = "";
    char time[kBuildTimeSize] = "";
    if (UPDATE_GetVersion(pub, inner, date, time) != 0) {
        std::abort();
    }
    // strnlen equal to the buffer size means no NUL was found, without reading past the end.
    if (strnlen(pub, sizeof pub) == sizeof pub || strnlen(inner, sizeof inner) == sizeof inner ||
        strnlen(date, sizeof date) == sizeof date || strnlen(time, sizeof time) == sizeof time) {
        std::abort();
    }
    return 0;
}
