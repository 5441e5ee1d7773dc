// Package fetch and staging; HTTP download.
#pragma once

#include <cstddef>
#include <cstdint>

int UPDATE_GetPackageHead(std::uint16_t transType, const char* remote, const char* user,
                          const char* password, const char* szRemoteFile, const char* cloud,
                          char* head, char* compatlist);
int UPDATE_GetRemoteBin(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud);
int UPDATE_MakeFetchCmd(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud,
                        char* cmd, std::size_t cmdSize);
int UPDATE_CheckFileFs(const char* path);
int UPDATE_NeedRelocate(const char* pszBinFile);
int UPDATE_GetBinDir(const char* pszBinFile, char* directory, std::size_t size);

int UPDATE_DownloadBin(const char* url);
