// A private simulated recorder for one fuzzing process: a temporary
// directory under $TMPDIR (default /tmp) that every fixed path maps into,
// removed when the process ends.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "platform/paths.h"

namespace fuzzroot {

inline std::string& Root() {
    static std::string root;
    return root;
}

inline int RemoveEntry(const char* p, const struct stat*, int, struct FTW*) {
    return ::remove(p);
}

inline void RemoveRoot() {
    if (!Root().empty()) {
        nftw(Root().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

// Creates the directory and the folders below it, and sets the device root.
inline void Make(const char* name, std::initializer_list<const char*> dirs) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    Root() = pattern;
    std::atexit(RemoveRoot);
    for (const char* d : dirs) {
        std::string sub = Root() + d;
        for (std::size_t i = Root().size() + 1; i <= sub.size(); ++i) {
            if (i == sub.size() || sub[i] == '/') {
                mkdir(sub.substr(0, i).c_str(), 0755);
            }
        }
    }
    setenv("UPDATE_DEVICE_ROOT", Root().c_str(), 1);
    plat::InitDeviceRoot();
}

// Writes `size` bytes to the fixed path `fixed` of the private recorder.
inline bool Put(const char* fixed, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(plat::Dev(fixed), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace fuzzroot
