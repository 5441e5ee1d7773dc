// HTTP(S) download of the package with resume (used by the cloud transport).
#pragma once

#include <cstddef>
#include <cstdio>

#include "fetch/status.h"

// Runs the transfer described by `stat` (Url into LocalFile): the final Stat
// (0 or 2), 4 when the transfer failed, -1 when it could not be set up.
int UPDATE_HttpDownload(DownloadStatRec* stat);
// libcurl write callback: `stream` is the open output file.
std::size_t UPDATE_HttpWrite(void* data, std::size_t size, std::size_t count, void* stream);
// libcurl progress callback (totals of the current attempt); always 0.
int UPDATE_HttpProgress(void* clientData, double dlTotal, double dlNow, double ulTotal,
                        double ulNow);
