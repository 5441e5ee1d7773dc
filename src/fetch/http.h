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

// The board's flash size in bytes, which bounds what a download may bring
// (the flash plus 16 MiB, unless the build sets UPDATE_HTTP_MAX_BYTES). Set
// once when the run starts, before any thread.
void UPDATE_SetFlashBytes(long long bytes);
// The largest download taken, in bytes.
long long UPDATE_HttpSizeCap();
