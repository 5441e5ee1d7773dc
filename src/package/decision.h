// Compatibility and update decision; boot environment refresh.
#pragma once

#include <cstdint>

int UPDATE_CheckUpdateValid(int forceFlag, char* head, char* compatlist, std::uint32_t* puCrcNum);
int UPDATE_CheckBoardCompat(char* compatlist, const char* pszBoardType);

// The build setting UPDATE_NO_DOWNGRADE (src/package/no_downgrade.cpp).
extern const bool UPDATE_NoDowngrade;
// With UPDATE_NoDowngrade on an updater with keys: -2 (after saying why)
// when the package version `imagePubVersion` is older than the installed
// `devicePubVersion` or cannot be shown not to be (either text invalid, other
// type characters), whatever -f or a trailing 'T' says; otherwise 0.
int UPDATE_CheckNoDowngrade(const char* imagePubVersion, const char* devicePubVersion);
// The same against the installed firmware read from /.version.
int UPDATE_CheckNoDowngradeInstalled(const char* imagePubVersion);
// Run-wide copies kept by the decision (128 bytes each).
extern char DevicePubVersion[128];
extern char DeviceInnerVersion[128];
extern char ImagePubVersion[128];

int UPDATE_NeedUpdateEnv();
int UPDATE_UpdateEnvCrc();
