// Package fetch and staging; HTTP download.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/command.h"

struct PackageCopy;

// Fetches the package, takes the run's copy of it (UPDATE_OpenPackage) into
// `copy` (nullptr: a copy released again before the return) and reads head
// and compatibility list from that copy. `keepStaged`: see UPDATE_OpenPackage.
int UPDATE_GetPackageHead(std::uint16_t transType, const char* remote, const char* user,
                          const char* password, const char* szRemoteFile, const char* cloud,
                          char* head, char* compatlist, PackageCopy* copy = nullptr,
                          bool keepStaged = false);
// The run's copy of the fetched or local package: the one a launching
// updater handed over, else one read once from the staged file or the local
// file. The staged file's pages are given back as they are copied and its
// name removed (the package is held once), unless `keepStaged` (a check-only
// run, whose download the next run may take). 0, or -1 (logged).
int UPDATE_OpenPackage(std::uint16_t transType, const char* szRemoteFile, bool keepStaged,
                       PackageCopy* copy);
int UPDATE_GetRemoteBin(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud);
int UPDATE_MakeFetchCmd(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud,
                        char* cmd, std::size_t cmdSize);

// Whether `transType` fetches through the recorder's tftp or ftpget client.
bool UPDATE_FetchedByClient(std::uint16_t transType);
// The client's command line that fetches `remoteFile` from `remote` into
// the file `local` names: tftp for the TFTP transports, ftpget (the password
// a secret) for FTP, an empty line for the others.
plat::ShellLine UPDATE_ClientCommand(std::uint16_t transType, const char* remote, const char* user,
                                     const char* password, const char* remoteFile,
                                     const plat::ShellLine& local);
// Runs a client command up to three times, a second apart: 0 as soon as it
// succeeds, else -1. A failed attempt's `partialFile` (when not nullptr) is
// removed before the next.
int UPDATE_RunClient(const plat::ShellLine& command, const char* partialFile);

int UPDATE_CheckFileFs(const char* path);
int UPDATE_NeedRelocate(const char* pszBinFile);
int UPDATE_GetBinDir(const char* pszBinFile, char* directory, std::size_t size);

int UPDATE_DownloadBin(const char* url);
