// The package CRC (CRC-32/MPEG-2) and its implementations. UPDATE_CrcBlock
// picks the fastest one the processor supports; the others stay reachable
// for tests and benchmarks, which check every one against the byte table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc {

inline constexpr std::uint32_t kPoly = 0x04C11DB7;  // x^32 implied

// One byte at a time through the 256-entry table.
std::uint32_t Bytewise(const void* data, std::size_t length, std::uint32_t crc);
// Sixteen bytes per step through sixteen tables.
std::uint32_t Slice16(const void* data, std::size_t length, std::uint32_t crc);
// The same sixteen tables laid out by byte value (one 64-byte row per value),
// the data read a word at a time: the table method UPDATE_CrcBlock uses on
// 32-bit ARM.
std::uint32_t Slice16Rows(const void* data, std::size_t length, std::uint32_t crc);
// Carry-less multiply folding (PCLMULQDQ or PMULL); false when the processor
// or the build has none.
bool FoldAvailable();
// Only valid when FoldAvailable(); short blocks go through Slice16.
std::uint32_t Fold(const void* data, std::size_t length, std::uint32_t crc);
// The same folding on 512-bit registers (VPCLMULQDQ with AVX-512); false
// when the processor, the operating system or the build lacks it.
bool FoldWideAvailable();
// Only valid when FoldWideAvailable(); short blocks go through Fold.
std::uint32_t FoldWide(const void* data, std::size_t length, std::uint32_t crc);
// Name of the implementation UPDATE_CrcBlock uses.
const char* ActiveName();

}  // namespace crc
