// Bringing the package into place: TFTP and FTP through the recorder's
// clients, the cloud download, the local package; reading its head; checks on
// where a package file lies.
#include "fetch/fetch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fetch/staging.h"
#include "package/copy.h"
#include "package/package.h"
#include "package/request.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr int kTftpBlockSize = 8192;
constexpr int kFetchAttempts = 3;
// Counts the terminating NUL, so the longest command line accepted has 511 characters.
constexpr std::size_t kCmdBufSize = 512;
// Linux's f_type magic numbers for the two file systems that keep files in memory. The ramfs one
// has its top bit set, so a sign-extended f_type matches it only after the masking in
// UPDATE_CheckFileFs.
constexpr unsigned long kFsTmpfs = 0x01021994UL;
constexpr unsigned long kFsRamfs = 0x858458F6UL;

bool IsTftp(std::uint16_t transType) {
    return transType == kTransTftp || transType == kTransTftpAlt;
}

// The staging command line: the client, its error output appended to the
// log; an empty line for transports that run none.
plat::ShellLine StagingCommand(std::uint16_t transType, const char* remote, const char* user,
                               const char* password, const char* szRemoteFile) {
    plat::ShellLine staged;
    staged.Path(path::kStagedPackage);
    plat::ShellLine client =
        UPDATE_ClientCommand(transType, remote, user, password, szRemoteFile, staged);
    plat::ShellLine line;
    // An empty client line has to stay empty: MakeFetchLine takes emptiness to mean there is
    // nothing to run, and the mkdir prefix would hide that.
    if (!client.Empty()) {
        // Joined with ';', the whole line exits with the client's status, which UPDATE_RunClient
        // tests. The redirection at the end likewise applies to the client alone.
        line.Text("mkdir -p ").Path(path::kTmp).Text(";").Append(client);
        line.Text(" 2>>").Path(path::kUpdateLog);
    }
    return line;
}

// The staging command into `line` (empty when the transport runs none), or
// the cloud download carried out; 0, or the failure (logged).
int MakeFetchLine(std::uint16_t transType, const char* remote, const char* user,
                  const char* password, const char* szRemoteFile, const char* cloud,
                  std::size_t cmdSize, plat::ShellLine* line) {
    // The cloud transport does its download right here and leaves the line empty.
    // UPDATE_DownloadBin takes the length of its URL, so a null one is passed as an empty string.
    // Its failure codes may be positive, so callers test for non-zero.
    if (transType == kTransCloud) {
        int r = UPDATE_DownloadBin(cloud == nullptr ? "" : cloud);
        if (r != 0) {
            LOG_PRINT("download version failed.\n");
        }
        return r;
    }
    *line = StagingCommand(transType, remote, user, password, szRemoteFile);
    if (line->Empty()) {
        return 0;
    }
    // A cut command line could end inside a quoted word and run something
    // other than what was asked for: refuse it instead.
    std::size_t limit = cmdSize < kCmdBufSize ? cmdSize : kCmdBufSize;
    // The smaller of the caller's buffer and kCmdBufSize decides: a 128-byte buffer allows 127
    // characters. A size of 0 is reported as a maximum of 0, since subtracting 1 would wrap
    // around.
    if (!line->Fits(limit)) {
        LOG_PRINT("fetch command too long (%zu characters, max %zu).\n", line->Size(),
                  limit == 0 ? 0 : limit - 1);
        return -1;
    }
    return 0;
}

// Length for a "%.*s" argument: the package fields need not end in a NUL, and the bound keeps the
// log from reading past them.
int TextLength(const char* buf, std::size_t size) {
    return static_cast<int>(strnlen(buf, size));
}

}  // namespace

bool UPDATE_FetchedByClient(std::uint16_t transType) {
    return IsTftp(transType) || transType == kTransFtp;
}

plat::ShellLine UPDATE_ClientCommand(std::uint16_t transType, const char* remote, const char* user,
                                     const char* password, const char* remoteFile,
                                     const plat::ShellLine& local) {
    plat::ShellLine line;
    if (IsTftp(transType)) {
        line.Text("tftp -g -r ").Value(remoteFile).Text(" -l ").Append(local).Text(" ");
        line.Value(remote).Text(" -b ").Number(kTftpBlockSize);
    } else if (transType == kTransFtp) {
        // The password goes in with a mask because UPDATE_GetRemoteBin logs the shown form of this
        // line. ftpget takes the host, the local file, then the remote file, while tftp above
        // names the remote file first.
        line.Text("ftpget -u ").Value(user).Text(" -p ").Secret(password, kPasswordMask);
        line.Text(" ").Value(remote).Text(" ").Append(local).Text(" ").Value(remoteFile);
    }
    return line;
}

int UPDATE_RunClient(const plat::ShellLine& command, const char* partialFile) {
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (command.Run() == 0) {
            return 0;
        }
        // Also done after the third failure, so a return of -1 leaves no partial file for a later
        // run to pick up.
        if (partialFile != nullptr) {
            plat::RemoveFile(partialFile);
        }
        plat::SleepSeconds(1);
    }
    return -1;
}

int UPDATE_MakeFetchCmd(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud,
                        char* cmd, std::size_t cmdSize) {
    // Makes the result an empty string on failure, and for transports that need no command. With
    // the cloud transport this call carries out the download itself.
    if (cmdSize > 0) {
        cmd[0] = '\0';
    }
    plat::ShellLine line;
    int r = MakeFetchLine(transType, remote, user, password, szRemoteFile, cloud, cmdSize, &line);
    if (r == 0) {
        line.CopyTo(cmd, cmdSize);
    }
    return r;
}

int UPDATE_GetRemoteBin(std::uint16_t transType, const char* remote, const char* user,
                        const char* password, const char* szRemoteFile, const char* cloud) {
    plat::ShellLine line;
    int r =
        MakeFetchLine(transType, remote, user, password, szRemoteFile, cloud, kCmdBufSize, &line);
    if (r != 0) {
        LOG_PRINT("Get remote bin file failed.\n");
        return r;
    }
    // Cloud packages are already staged by MakeFetchLine and local ones need no fetch. Returning
    // before UPDATE_ClearStaging matters: clearing now would delete the finished cloud download.
    if (!UPDATE_FetchedByClient(transType)) {
        return 0;
    }
    LOG_PRINT("loading Program.bin....\n");
    LOG_FILE("loading cmd: %s\n", line.Shown().c_str());
    // Whatever an earlier run left in the staging place goes first; a
    // failed run's partial file goes too, so that no later run takes it.
    UPDATE_ClearStaging();
    const char* staged = plat::Dev(path::kStagedPackage);
    if (UPDATE_RunClient(line, staged) == 0) {
        StagedSource source =
            UPDATE_ClientSource(IsTftp(transType) ? "tftp" : "ftp", remote, szRemoteFile);
        // The size is read after the client has succeeded, and a failed fetch gets no record.
        source.Size = plat::FileSize(staged);
        UPDATE_WriteStagedRecord(source);
        LOG_PRINT("done!\n");
        return 0;
    }
    LOG_PRINT("load bin file failed! please try again!\n");
    return -1;
}

int UPDATE_GetPackageHead(std::uint16_t transType, const char* remote, const char* user,
                          const char* password, const char* szRemoteFile, const char* cloud,
                          char* head, char* compatlist, PackageCopy* copy, bool keepStaged) {
    int r = UPDATE_GetRemoteBin(transType, remote, user, password, szRemoteFile, cloud);
    if (r != 0) {
        LOG_PRINT("Get remote bin file failed.\n");
        return r;
    }
    PackageCopy own;
    // Without a caller's copy the package is held in a local one, released before the successful
    // return. A copy passed in stays filled for the caller to release.
    PackageCopy* use = copy != nullptr ? copy : &own;
    r = UPDATE_OpenPackage(transType, szRemoteFile, keepStaged, use);
    if (r != 0) {
        return r;
    }
    // The caller's buffers must hold kHeadSize and kCompatSize bytes; no terminator is added. The
    // compatibility list directly follows the head in the copy.
    std::memcpy(head, use->Head, kHeadSize);
    std::memcpy(compatlist, use->Head + kHeadSize, kCompatSize);
    LOG_FILE("read head:%.*s, compatlist: %.*s\n", TextLength(head, kHeadSize), head,
             TextLength(compatlist, kCompatSize), compatlist);
    if (use == &own) {
        PKG_ReleaseCopy(&own);
    }
    return 0;
}

int UPDATE_OpenPackage(std::uint16_t transType, const char* szRemoteFile, bool keepStaged,
                       PackageCopy* copy) {
    // 0 means a handed-over copy was taken and no file is read here; 1 means there was none, so
    // the file is opened below; anything else is an error.
    int r = PKG_AdoptCopy(copy);
    if (r == 0) {
        return 0;
    }
    if (r != 1) {
        LOG_PRINT("Read version file failed!\n");
        return -1;
    }
    // The cloud transport is not a client fetch, so its package is opened under szRemoteFile,
    // which must then name the downloaded file.
    const char* file =
        UPDATE_FetchedByClient(transType) ? plat::Dev(path::kStagedPackage) : szRemoteFile;
    // A package this run downloaded into /tmp is held in memory once: the
    // copy takes the staged file's place.
    const bool staged =
        !keepStaged && (UPDATE_FetchedByClient(transType) || transType == kTransCloud);
    LOG_FILE("open file:%s\n", file);
    r = PKG_TakeCopy(file, staged, copy);
    if (r == -1) {
        LOG_PRINT("Get version failed (error %s)\n", plat::ErrorText());
        return -1;
    }
    if (r != 0) {
        LOG_PRINT("Read version file failed!\n");
        return -1;
    }
    return 0;
}

// Returns 1 only for a file known to lie in memory. A failed query gives 0, so UPDATE_NeedRelocate
// then asks for relocation.
int UPDATE_CheckFileFs(const char* path) {
    unsigned long type = 0;
    if (plat::StatfsType(path, &type) != 0) {
        LOG_PRINT("update check fs of file %s error %s.\n", path, plat::ErrorText());
        return 0;
    }
    // f_type is a signed word on 32-bit boards; the magic numbers are 32 bits.
    type &= 0xFFFFFFFFUL;
    if (type == kFsTmpfs || type == kFsRamfs) {
        return 1;
    }
    LOG_PRINT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", path, type, kFsTmpfs,
              kFsRamfs);
    return 0;
}

int UPDATE_NeedRelocate(const char* pszBinFile) {
    // The staged package is recognised by its exact path text, without asking for its file system.
    if (std::strcmp(pszBinFile, plat::Dev(path::kStagedPackage)) == 0) {
        return 0;
    }
    return UPDATE_CheckFileFs(pszBinFile) == 1 ? 0 : 1;
}

int UPDATE_GetBinDir(const char* pszBinFile, char* directory, std::size_t size) {
    // Even the shortest result, ".", needs two bytes.
    if (size <= 1) {
        return -1;
    }
    const char* at = std::strstr(pszBinFile, kPackageName);
    if (at == nullptr) {
        LOG_PRINT("update invalid bin file %s (no %s).\n", pszBinFile, kPackageName);
        return -1;
    }
    // The directory is everything before the first occurrence of the package name, trailing slash
    // included. For "/mnt/usb/" followed by the name, n is 9 and the buffer needs at least 10
    // bytes.
    std::size_t n = static_cast<std::size_t>(at - pszBinFile);
    if (n >= size) {
        LOG_PRINT("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinFile,
                  static_cast<unsigned>(n), static_cast<unsigned>(size - 1));
        return -1;
    }
    // A bare package name has no directory part, so the current directory stands in for it.
    if (n == 0) {
        std::snprintf(directory, size, ".");
    } else {
        std::memcpy(directory, pszBinFile, n);
        directory[n] = '\0';
    }
    return 0;
}
