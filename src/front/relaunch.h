// Relaunch: self copy, the package's own updater, delegation.
#pragma once

#include <atomic>
#include <cstddef>

#include "flash/launch.h"
#include "front/request.h"
#include "package/package.h"

// The self copy: copies the executable to /tmp/memupdate and executes it with
// argv; `password` goes to the new image through a pipe (plat::TakeSecret),
// never through its argument vector. Returns 0 when already running from a
// temporary copy, otherwise only on failure.
int UPDATE_RunFromTmp(char** argv, const char* password);
int RelocateUpdate(const PackageMember* member, const char* pszBinFile);
// The launch command "chmod +x B; B update -local DIR WORDS -loop" (B the
// updater copy, DIR and each word of szUpdatePara shell-quoted) in command;
// 0, or -1 with a message when it does not fit size (at most
// kLaunchCmdSize) bytes.
int UPDATE_MakeLaunchCmd(const char* directory, const char* szUpdatePara, char* command,
                         std::size_t size);
// Runs the launch command and waits for it; a command that does not fit is
// refused (-1) before anything runs.
int UPDATE_LaunchUpdate(const char* directory, const char* szUpdatePara);
int UPDATE_Delegate(UpdateRequest* request, const char* szExtraPara);

// Set while a first stage waits for the updater it launched; the watch does
// not count stalls meanwhile.
extern std::atomic<int> LaunchInProgress;
