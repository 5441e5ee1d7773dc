// The staged package and where it came from.
//
// A fetched package is written under a temporary name and takes the name
// /tmp/Program.bin only when it is complete. A small record beside it names
// its source (transport, server and remote name or URL), its size and the
// server's validator, so that a later run reuses it only for the same source;
// anything else found there is removed before a new fetch.
#pragma once

#include <string>

struct StagedSource {
    std::string Transport;  // "http", "tftp" or "ftp"
    std::string Source;     // the URL, or the server and the remote name
    long long Size = -1;
    std::string Validator;  // the server's ETag or Last-Modified; may be empty
};

// The source record of a TFTP or FTP fetch.
StagedSource UPDATE_ClientSource(const char* transport, const char* remote,
                                 const char* szRemoteFile);

// Removes the staged package, a partial download and the record.
void UPDATE_ClearStaging();

// True when the staged package is complete and its record names exactly this
// transport and source with the package's size. Both files must be regular
// files of this user that nobody else can write.
bool UPDATE_StagedFrom(const char* transport, const std::string& source);

// Writes the record for the package at `partial` (renamed into place by the
// caller after this returns 0); -1 when it cannot be written.
int UPDATE_WriteStagedRecord(const StagedSource& source);

// Finishes a download at the partial name: record, then rename into place.
// 0, or -1 (everything removed) when either step fails.
int UPDATE_CommitStaged(const StagedSource& source);
