// Compatibility and update decision; boot environment refresh.
#pragma once

#include <cstdint>

int UPDATE_CheckUpdateValid(int forceFlag, char* head, char* compatlist, std::uint32_t* puCrcNum);
int UPDATE_CheckBoardCompat(char* compatlist, const char* pszBoardType);
// Run-wide copies kept by the decision (128 bytes each).
extern char DevicePubVersion[128];
extern char DeviceInnerVersion[128];
extern char ImagePubVersion[128];

int UPDATE_NeedUpdateEnv();
int UPDATE_UpdateEnvCrc();
