// Where the tests make their temporary files and simulated recorders:
// $TMPDIR when it names a directory path, else /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace testtmp {

inline std::string Base() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

// A new directory Base()/PREFIXxxxxxx (mkdtemp); empty when it cannot be made.
inline std::string MakeDir(const std::string& prefix) {
    std::string tmpl = Base() + "/" + prefix + "XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Whether `path` lies inside Base() (and is not Base() itself).
inline bool Inside(const std::string& path) {
    const std::string base = Base() + "/";
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           path.find("/../") == std::string::npos;
}

}  // namespace testtmp
