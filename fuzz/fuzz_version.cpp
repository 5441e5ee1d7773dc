// Version parsing and comparison on arbitrary texts.
// Input: image version, a NUL byte, device version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/version.h"

// One text is parsed and both are compared in either order; results outside their ranges or texts
// too long for their buffers abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string all(reinterpret_cast<const char*>(data), size);
    std::size_t nul = all.find('\0');
    std::string image = all.substr(0, nul);
    std::string device = nul == std::string::npos ? std::string() : all.substr(nul + 1);
    // A second NUL ends the device text, and anything after it is ignored.
    device = device.substr(0, device.find('\0'));

    // Nine characters and the NUL; type holds five and the NUL.
    char value[10];
    char type[6];
    int c = -1;
    int valid = VER_Parse(image.c_str(), value, type, &c);
    if ((valid != 0 && valid != 1) || (c != 0 && c != 1) || std::strlen(value) > 9 ||
        std::strlen(type) > 5) {
        std::abort();
    }
    int fwd = VER_Compare(image.c_str(), device.c_str());
    int back = VER_Compare(device.c_str(), image.c_str());
    if (fwd < -1 || fwd > 1 || back < -1 || back > 1) {
        std::abort();
    }
    return 0;
}
