// Helpers shared by the flash applets. Each failing helper prints its
// message to standard error and ends the process with exit status 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace applet {

// Prints "update: " + the formatted text to standard error, flushes every
// stream and ends the process with exit status 1.
[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// mode: plat::OpenMode bits.
int OpenOrDie(const char* path, unsigned mode);
void SeekOrDie(int fd, unsigned long offset);
// Reads until count bytes arrived or the file ended; short of count fails.
void ReadExactOrDie(int fd, void* buf, std::size_t count);
void IoctlOrDie(int fd, unsigned long request, void* arg);
void* AllocOrDie(std::size_t size);

// "\r<label>: x/y (p%) " with p = x*100/y (x*100 for y 0), 32-bit unsigned
// arithmetic; flushes every stream.
void Progress(const char* label, std::uint32_t x, std::uint32_t y);

// MEMERASE / MEMGETINFO argument records of the MTD character device.
struct EraseRegion {
    std::uint32_t start;
    std::uint32_t length;
};

}  // namespace applet
