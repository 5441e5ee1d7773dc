// The package as a run uses it: read once from where it came, into a copy
// nobody else can change (a sealed memory file, or a nameless root-only
// file), with the package CRC and the signature check computed in that same
// pass. The head, the member table, the flash tools, the unpack and a
// launched updater all read the copy, never the file it came from again.
#pragma once

#include <cstdint>

#include "package/package.h"

// Where a launched updater finds the copy of the run that launched it.
inline constexpr int kPackageCopyFd = 219;

struct PackageCopy {
    int Fd = -1;
    // The copy as a file name for other programs: "/proc/self/fd/N" (the
    // descriptor is inherited by every program the run starts).
    char Path[32] = {};
    long long Size = 0;
    std::uint32_t Crc = 0;  // the package CRC, over the bytes from 4096 on
    int Signature = 0;      // the signature check: 0 good or no keys, -4 refused
    bool Adopted = false;   // received from a launching updater
    unsigned char Head[kHeadSize + kCompatSize] = {};  // the first 2048 bytes
};

// Reads the package at `source` once into a new copy. The file is opened
// without following links and must be a regular file; with `consume` (a
// package this run fetched into /tmp) its pages are given back as they are
// copied and its name removed, so that the package is held in memory once.
// 0; -1 the source cannot be opened; -2 reading it failed or it changed size
// while read; -3 the copy cannot be made (each logged).
int PKG_TakeCopy(const char* source, bool consume, PackageCopy* copy);

// The copy a launching updater handed over at kPackageCopyFd, checked again
// from memory: 1 when there is none, 0 when taken, -2 when it is not a
// sealed private copy or cannot be read (logged).
int PKG_AdoptCopy(PackageCopy* copy);

// Puts the copy at kPackageCopyFd for an updater this run launches; 0 or -1.
int PKG_HandOverCopy(const PackageCopy* copy);
// Closes kPackageCopyFd again after the launch (unless it is the copy itself).
void PKG_TakeBackCopy(const PackageCopy* copy);

// Closes the copy (its memory goes back when nobody holds it any more).
void PKG_ReleaseCopy(PackageCopy* copy);
