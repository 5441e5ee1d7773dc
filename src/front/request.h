// The update request: parsing the command line of one run, and encoding a
// request as the words of a launched updater.
#pragma once

#include <cstdint>

#include "package/request.h"

// The word given with -p or -password is overwritten with zero bytes in argv
// once copied: the process list shows no password.
int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest* request, char* szExtraPara);
void UPDATE_Usage();
void UPDATE_ShowVersion(int mode);
int UPDATE_CheckRemote(const UpdateRequest* request);
int FUNC_CheckIpAddr(const char* text);
void UPDATE_GetBinPath(const UpdateRequest* request, char* szRemoteFile, char* pszBinFile);
void UPDATE_EncodeType(std::uint32_t mask, int noDefault, char* szUpdatePara);
void UPDATE_EncodeFlags(int force, int reboot, char* szUpdatePara);
void UPDATE_EncodePara(const UpdateRequest* request, const char* szExtraPara, char* szUpdatePara);
