// What the device says about itself.
#pragma once

#include <cstddef>

inline constexpr char kUnknown[] = "Unknown";
inline constexpr std::size_t kVersionSize = 128;
inline constexpr std::size_t kBuildDateSize = 11;
inline constexpr std::size_t kBuildTimeSize = 9;

int UPDATE_GetVersion(char* pubVersion, char* innerVersion, char* buildDate, char* buildTime);
int UPDATE_GetBoardType(char* boardType);  // 128 bytes
int UPDATE_GetUbootRev(char* rev);         // 128 bytes
int UPDATE_IsYaffs2Root();
int UPDATE_IsJffs2Root();
int UPDATE_IsSquashfsRoot();
// The three root file system tests above from one read of the kernel
// command line, each answer as its own test gives it (0 yes, -1 no).
struct RootKinds {
    int yaffs2, jffs2, squashfs;
};
RootKinds UPDATE_GetRootKinds();
