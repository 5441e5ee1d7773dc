// Package CRC throughput: each implementation against a read-only pass over
// the same memory and against the byte table, 128 MiB in 256 KiB chunks.
//
// Targets: the folding path within 80 % of the read-only figure, the
// slicing-by-16 path at least 5 times the byte table. Exit status 1 when a
// target is missed, 0 otherwise.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "package/crc_paths.h"
#include "package/package.h"

namespace {

constexpr std::size_t kTotal = 128u << 20;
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
    auto t0 = std::chrono::steady_clock::now();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
        c = fn(buf + off, kChunk, c);
    }
    auto t1 = std::chrono::steady_clock::now();
    g_sink = c;
    *result = c;
    return static_cast<double>(kTotal) / std::chrono::duration<double>(t1 - t0).count() / 1e9;
}

struct Subject {
    const char* name;
    Fn fn;
    bool available;
    double best = 0;
    std::uint32_t result = 0;
};

}  // namespace

int main() {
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
        {"fold", crc::Fold, crc::FoldAvailable()},
        {"wide", crc::FoldWide, crc::FoldWideAvailable()},
        {"block", UPDATE_CrcBlock, true},
    };
    for (int round = 0; round < 9; ++round) {
        for (Subject& s : subjects) {
            if (s.available && (round < 3 || s.fn != crc::Bytewise)) {
                double gbs = Pass(s.fn, buf, &s.result);
                if (gbs > s.best)
                    s.best = gbs;
            }
        }
    }
    double read = subjects[0].best, byte = subjects[1].best, slice = subjects[2].best;
    double folded = subjects[3].best, widened = subjects[4].best, block = subjects[5].best;
    bool fold = subjects[3].available, wide = subjects[4].available;
    std::uint32_t rByte = subjects[1].result, rSlice = subjects[2].result;
    std::uint32_t rFold = subjects[3].result, rWide = subjects[4].result;
    std::uint32_t rBlock = subjects[5].result;

    std::printf(
        "128 MiB in 256 KiB chunks, best of 9 interleaved rounds (byte table: 3) (GB/s = 1e9 "
        "bytes/s)\n");
    std::printf("  read-only pass     %7.2f GB/s\n", read);
    std::printf("  byte table         %7.2f GB/s\n", byte);
    std::printf("  slicing-by-16      %7.2f GB/s  %6.2fx byte table\n", slice, slice / byte);
    if (fold) {
        std::printf("  folding            %7.2f GB/s  %6.1f %% of read-only pass\n", folded,
                    100.0 * folded / read);
    } else {
        std::printf("  folding            not available on this processor\n");
    }
    if (wide) {
        std::printf("  folding, 512-bit   %7.2f GB/s  %6.1f %% of read-only pass\n", widened,
                    100.0 * widened / read);
    } else {
        std::printf("  folding, 512-bit   not available on this processor\n");
    }
    std::printf("  UPDATE_CrcBlock    %7.2f GB/s  (%s)\n", block, crc::ActiveName());

    bool ok = true;
    if (rSlice != rByte || rBlock != rByte || (fold && rFold != rByte) ||
        (wide && rWide != rByte)) {
        std::printf("FAIL: the implementations disagree\n");
        ok = false;
    }
    if (slice < 5.0 * byte) {
        std::printf("MISSED: slicing-by-16 below 5x the byte table\n");
        ok = false;
    }
    // The target applies to the folding path the updater uses.
    double best = wide ? widened : folded;
    if (fold && best < 0.8 * read) {
        std::printf("MISSED: folding below 80 %% of the read-only pass\n");
        ok = false;
    }
    if (ok)
        std::printf("targets met\n");
    std::free(buf);
    return ok ? 0 : 1;
}
