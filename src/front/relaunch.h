// Relaunch: self copy, the package's own updater, delegation.
#pragma once

#include <atomic>

#include "front/request.h"
#include "package/package.h"

int UPDATE_RunFromTmp(char** argv);
int RelocateUpdate(const PackageMember* member, const char* pszBinFile);
int UPDATE_LaunchUpdate(const char* directory, const char* szUpdatePara);
int UPDATE_Delegate(UpdateRequest* request, const char* szExtraPara);

// Set while a first stage waits for the updater it launched; the watch does
// not count stalls meanwhile.
extern std::atomic<int> LaunchInProgress;
