// Handing a job to the updater the package carries. The engine decides when;
// how (unpacking the updater, the launch words, the launch command) is the
// front end's relaunch code, which sits above this library: it installs it
// here once at start-up, before any thread starts, as main installs the
// signature keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package.h"

// The launch command "chmod +x B; B update -local DIR WORDS -loop" fits in
// this many bytes or is refused.
inline constexpr std::size_t kLaunchCmdSize = 512;

struct UpdaterLaunch {
    // Unpacks the package's updater `member` of `pszBinFile` to "/tmp/busybox".
    int (*Relocate)(const PackageMember* member, const char* pszBinFile);
    // Appends the words of the image bits `mask`, and of the flags.
    void (*EncodeType)(std::uint32_t mask, int noDefault, char* szUpdatePara);
    void (*EncodeFlags)(int force, int reboot, char* szUpdatePara);
    // The launch command in `command`; 0, or -1 with a message when it does
    // not fit `size` bytes.
    int (*MakeLaunchCmd)(const char* directory, const char* szUpdatePara, char* command,
                         std::size_t size);
    // Runs the launch command and waits for it.
    int (*LaunchUpdate)(const char* directory, const char* szUpdatePara);
};

// Installs the launch (nullptr: none; a first-stage job then fails).
void UPDATE_SetUpdaterLaunch(const UpdaterLaunch* launch);
const UpdaterLaunch* UPDATE_GetUpdaterLaunch();
