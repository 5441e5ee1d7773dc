// Packages for system tests, built with the real mkpkg.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/sim.h"

namespace simtest {

struct PackageSpec {
    std::string inner = "NVR-NEW-INNER";
    std::string pub = "B1216P05";
    std::vector<std::string> boards = {"HDX-N900-16:A1-Q"};
    // member index -> content
    std::vector<std::pair<int, std::string>> members;
    std::string crc;  // forced head CRC text, empty: the right one
    // Private key (PEM) to sign the package with; empty: unsigned. By default
    // the key the build's updater trusts, if it has keys.
    std::string signKey = TEST_DEFAULT_SIGN_KEY;
    std::vector<std::string> extra;  // more mkpkg build options (--entry, --count)
};

// Deterministic pseudo-random bytes.
inline std::string Bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Adds the signing option for the key the build's updater trusts, if it has
// keys, to a "mkpkg build" command line.
inline void SignLikeTheBuild(std::vector<std::string>& argv) {
    const std::string key = TEST_DEFAULT_SIGN_KEY;
    if (!key.empty()) {
        argv.push_back("--sign");
        argv.push_back(key);
    }
}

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

// Writes DIR/Program.bin (and the member files beside it) and returns its path.
inline std::string MakePackage(const std::string& dir, const PackageSpec& spec) {
    std::vector<std::string> argv = {MKPKG_BINARY, "build",    "-o",    dir + "/Program.bin",
                                     "--inner",    spec.inner, "--pub", spec.pub};
    for (const auto& b : spec.boards) {
        argv.push_back("--board");
        argv.push_back(b);
    }
    for (const auto& [index, content] : spec.members) {
        std::string file = dir + "/member" + std::to_string(index) + ".img";
        WriteFile(file, content);
        argv.push_back("--member");
        argv.push_back(std::to_string(index) + "=" + file);
    }
    if (!spec.crc.empty()) {
        argv.push_back("--crc");
        argv.push_back(spec.crc);
    }
    if (!spec.signKey.empty()) {
        argv.push_back("--sign");
        argv.push_back(spec.signKey);
    }
    argv.insert(argv.end(), spec.extra.begin(), spec.extra.end());
    RunResult r = RunHost(argv);
    if (r.status != 0) {
        throw std::runtime_error("mkpkg failed: " + r.out + r.err);
    }
    return dir + "/Program.bin";
}

}  // namespace simtest
