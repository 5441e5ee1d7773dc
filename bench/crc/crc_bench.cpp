// Package CRC throughput: each implementation against a read-only pass over
// the same memory and against the byte table, in 256 KiB chunks.
//
//   bench_crc [MIB [ROUNDS]]     (default: 128 MiB, 9 rounds)
//
// Goals, printed beside the figures: the folding path within 80 % of the
// read-only figure, slicing-by-16 at least 5 times the byte table, the row
// layout 3 times on 32-bit ARM, and UPDATE_CrcBlock as fast as the path it names. Timings
// never change the exit status; it is 1 only when the implementations
// disagree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "package/crc_paths.h"
#include "package/package.h"

namespace {

std::size_t kTotal = 128u << 20;
constexpr std::size_t kChunk = kCopyBufSize;

volatile std::uint64_t g_sink;

// Reads every byte once, as cheaply as the compiler can.
__attribute__((noinline)) std::uint32_t ReadPass(const void* data, std::size_t n,
                                                 std::uint32_t seed) {
    const auto* p = static_cast<const std::uint64_t*>(data);
    std::uint64_t a = seed, b = 0, c = 0, d = 0;
    for (std::size_t i = 0; i + 4 <= n / 8; i += 4) {
        a ^= p[i];
        b ^= p[i + 1];
        c ^= p[i + 2];
        d ^= p[i + 3];
    }
    return static_cast<std::uint32_t>(a ^ b ^ c ^ d);
}

using Fn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

// One pass over the buffer in GB/s (1e9 bytes per second).
double Pass(Fn fn, const unsigned char* buf, std::uint32_t* result) {
    // Processor time of this (single-threaded) process: a busy machine
    // lengthens the wall time of a pass, not the work it does.
    std::clock_t t0 = std::clock();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
        c = fn(buf + off, kChunk, c);
    }
    std::clock_t t1 = std::clock();
    g_sink = c;
    *result = c;
    const double seconds = static_cast<double>(t1 - t0) / CLOCKS_PER_SEC;
    return static_cast<double>(kTotal) / seconds / 1e9;
}

struct Subject {
    const char* name;
    Fn fn;
    bool available;
    double best = 0;
    std::uint32_t result = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 9;
    if (argc > 1) {
        long mib = std::strtol(argv[1], nullptr, 10);
        if (mib < 1 || mib > 4096) {
            std::fprintf(stderr, "usage: bench_crc [MIB [ROUNDS]]\n");
            return 2;
        }
        kTotal = static_cast<std::size_t>(mib) << 20;
    }
    if (argc > 2) {
        rounds = static_cast<int>(std::strtol(argv[2], nullptr, 10));
        if (rounds < 1 || rounds > 100) {
            std::fprintf(stderr, "usage: bench_crc [MIB [ROUNDS]]\n");
            return 2;
        }
    }
    const int byteRounds = rounds < 3 ? rounds : 3;
    auto* buf = static_cast<unsigned char*>(std::aligned_alloc(64, kTotal));
    if (buf == nullptr) {
        std::fprintf(stderr, "cannot allocate %zu bytes\n", kTotal);
        return 2;
    }
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < kTotal; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(buf + i, &v, 8);
    }
    // Rounds interleave the subjects, so that a busy machine slows them alike;
    // each keeps its best round.
    Subject subjects[] = {
        {"read", ReadPass, true},
        {"byte", crc::Bytewise, true},
        {"slice", crc::Slice16, true},
        {"rows", crc::Slice16Rows, true},
        {"fold", crc::Fold, crc::FoldAvailable()},
        {"wide", crc::FoldWide, crc::FoldWideAvailable()},
        {"block", UPDATE_CrcBlock, true},
    };
    // One untimed pass each first: the pages of the buffer, the tables and
    // (under an emulator) the translated code are in place before timing.
    for (Subject& s : subjects) {
        if (s.available) {
            Pass(s.fn, buf, &s.result);
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (Subject& s : subjects) {
            if (s.available && (round < byteRounds || s.fn != crc::Bytewise)) {
                double gbs = Pass(s.fn, buf, &s.result);
                if (gbs > s.best)
                    s.best = gbs;
            }
        }
    }
    double read = subjects[0].best, byte = subjects[1].best, slice = subjects[2].best;
    double rows = subjects[3].best;
    double folded = subjects[4].best, widened = subjects[5].best, block = subjects[6].best;
    bool fold = subjects[4].available, wide = subjects[5].available;
    std::uint32_t rByte = subjects[1].result, rSlice = subjects[2].result;
    std::uint32_t rRows = subjects[3].result;
    std::uint32_t rFold = subjects[4].result, rWide = subjects[5].result;
    std::uint32_t rBlock = subjects[6].result;

    std::printf(
        "%zu MiB in 256 KiB chunks, best of %d interleaved rounds (byte table: %d); GB/s: 1e9 "
        "bytes per second of processor time\n",
        kTotal >> 20, rounds, byteRounds);
    std::printf("  read-only pass     %7.3f GB/s\n", read);
    std::printf("  byte table         %7.3f GB/s\n", byte);
    std::printf("  slicing-by-16      %7.3f GB/s  %6.2fx byte table (goal 5x)\n", slice,
                slice / byte);
    std::printf("  slicing, rows      %7.3f GB/s  %6.2fx byte table (goal on 32-bit ARM: 3x)\n",
                rows, rows / byte);
    if (fold) {
        std::printf(
            "  folding            %7.3f GB/s  %6.1f %% of read-only pass (goal 80 %%), "
            "%.2fx byte table\n",
            folded, 100.0 * folded / read, folded / byte);
    } else {
        std::printf("  folding            not available on this processor\n");
    }
    if (wide) {
        std::printf("  folding, 512-bit   %7.3f GB/s  %6.1f %% of read-only pass (goal 80 %%)\n",
                    widened, 100.0 * widened / read);
    } else {
        std::printf("  folding, 512-bit   not available on this processor\n");
    }
    // The path UPDATE_CrcBlock takes for 256 KiB blocks, by its name.
    const char* active = crc::ActiveName();
    double path = std::strcmp(active, "fold-wide") == 0      ? widened
                  : std::strcmp(active, "fold") == 0         ? folded
                  : std::strcmp(active, "slice16-rows") == 0 ? rows
                                                             : slice;
    std::printf(
        "  UPDATE_CrcBlock    %7.3f GB/s  %6.2fx byte table, %.2fx its path (%s; goal 1x)\n", block,
        block / byte, block / path, active);

    int status = 0;
    if (rSlice != rByte || rRows != rByte || rBlock != rByte || (fold && rFold != rByte) ||
        (wide && rWide != rByte)) {
        std::printf("FAIL: the implementations disagree\n");
        status = 1;
    }
    std::free(buf);
    return status;
}
