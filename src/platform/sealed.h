// A file that was read once and can no longer change: the bytes a check
// looked at are the bytes a later step uses.
#pragma once

#include <string>

namespace plat {

// Opens `path` for reading without following a symbolic link at the name
// and checks with fstat that it is a regular file. Its size goes to *size.
// The descriptor, or -1 (errno set; ELOOP for a link, EINVAL for anything
// but a regular file).
int OpenRegular(const char* path, long long* size);

// Copies exactly `size` bytes of `fd` from its start into an in-memory file
// (memfd) and seals it against writes, growing and shrinking: from then on
// nobody, this process included, can change what it holds. The descriptor
// (not closed on exec, so that the tools this process runs can read the copy
// through CopyPath), or -1 when it cannot be made or `fd` did not hold
// `size` bytes. The copy costs `size` bytes of memory until it is closed.
int SealedCopy(int fd, long long size);

// The name under which this process and its children open the copy:
// "/proc/self/fd/N".
std::string CopyPath(int copyFd);

}  // namespace plat
