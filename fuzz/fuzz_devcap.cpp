// The device capability file through the XML library: the supported
// languages and the current one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "custom/custom.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-devcap", {"/var/devcap", "/tmp"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384 || !fuzzroot::Put(path::kDevCap, data, size)) {
        return 0;
    }
    std::uint32_t mask = 0xdeadbeef;
    std::uint8_t current = 77;
    int r = UPDATE_GetXmlLanguage(&mask, &current);
    if (r != 0 && r != -1) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (r == 0) {
        // A language is only reported from one of the two elements.
        if (text.find("ACustomCfg") == std::string::npos &&
            text.find("CurLanguage") == std::string::npos) {
            std::abort();
        }
        // The current language is unset, or one of the supported set.
        bool inMask = current < 32 && ((mask >> current) & 1u) != 0;
        if (!(mask == 0 || current == 255 || inMask) || (mask == 0 && current == 255)) {
            std::abort();
        }
    } else if (mask != 0xdeadbeef || current != 77) {
        // A refused file leaves the caller's values alone.
        std::abort();
    }
    return 0;
}
