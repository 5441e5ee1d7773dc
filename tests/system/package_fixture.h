// Packages for system tests, built with the real mkpkg, and their images.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/package.h"
#include "system/sim.h"

namespace simtest {

// Packages made by mkpkg (support/package.h).
using testkit::MakePackage;
using testkit::PackageRecipe;

// Deterministic pseudo-random bytes (support/testkit.h).
using testkit::RandomBytes;

// With keys in the build's updater, writes IMAGE.sig beside a bare image for
// single-image mode, signed with the key the updater trusts (for the name
// `name`, by default the file's own).
inline void SignImageLikeTheBuild(const std::string& image, const std::string& name = "") {
    const std::string key = TEST_DEFAULT_SIGN_KEY;
    if (key.empty()) {
        return;
    }
    std::vector<std::string> argv = {MKPKG_BINARY, "sign-image", "--key", key};
    if (!name.empty()) {
        argv.insert(argv.end(), {"--name", name});
    }
    argv.push_back(image);
    RunResult r = RunHost(argv);
    if (r.status != 0) {
        throw std::runtime_error("mkpkg sign-image failed: " + r.out + r.err);
    }
}

// The first `length` bytes of a partition, read through the simulated flash
// as the recorder sees it.
inline std::string FlashBytes(const Sim& sim, const std::string& dev, std::size_t length) {
    RunResult r = sim.Run({"if=" + sim.Path(dev), "bs=65536", "count=" + std::to_string(length),
                           "iflag=count_bytes", "status=none"},
                          {.program = "/bin/dd"});
    return r.out;
}

}  // namespace simtest
