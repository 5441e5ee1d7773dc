// Package CRC throughput: each implementation against a read-only pass over
// the same memory and against the byte table, in 256 KiB chunks.
//
//   bench_crc [MIB [ROUNDS]]     (default: 128 MiB, 9 rounds)
//   bench_crc --passes NAME KIB COUNT
//
// Rounds interleave the subjects, so that a busy machine slows them alike;
// every figure is the median of the rounds with their minimum and maximum,
// a ratio the median of the per-round ratios. Goals, printed beside the
// figures: the folding path within 80 % of the read-only figure,
// slicing-by-16 at least 5 times the byte table, the row layout 3 times on
// 32-bit ARM, and UPDATE_CrcBlock as fast as the path it names. Timings
// never change the exit status; it is 1 only when the implementations
// disagree.
//
// --passes runs COUNT untimed passes of the implementation NAME (read, byte,
// slice, rows, fold, wide, block) over KIB KiB and prints the CRC: the
// subject of bench/crc/insn-per-byte, which counts the instructions an
// emulator executes for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "package/crc_paths.h"
#include "package/package.h"
#include "stats.h"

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
        c = fn(buf + off, kTotal - off < kChunk ? kTotal - off : kChunk, c);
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
    std::vector<double> gbs = {};
    std::vector<double> perByte = {};  // per round, against the byte table's
    std::uint32_t result = 0;
};

unsigned char* FilledBuffer() {
    auto* buf = static_cast<unsigned char*>(std::aligned_alloc(64, kTotal));
    if (buf == nullptr) {
        std::fprintf(stderr, "cannot allocate %zu bytes\n", kTotal);
        return nullptr;
    }
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < kTotal; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(buf + i, &v, 8);
    }
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    Subject subjects[] = {
        {"read", ReadPass, true},
        {"byte", crc::Bytewise, true},
        {"slice", crc::Slice16, true},
        {"rows", crc::Slice16Rows, true},
        {"fold", crc::Fold, crc::FoldAvailable()},
        {"wide", crc::FoldWide, crc::FoldWideAvailable()},
        {"block", UPDATE_CrcBlock, true},
    };
    if (argc == 5 && std::strcmp(argv[1], "--passes") == 0) {
        const long kib = std::strtol(argv[3], nullptr, 10);
        const long count = std::strtol(argv[4], nullptr, 10);
        const Subject* subject = nullptr;
        for (const Subject& s : subjects) {
            if (std::strcmp(s.name, argv[2]) == 0 && s.available) {
                subject = &s;
            }
        }
        if (subject == nullptr || kib < 1 || kib > 1 << 20 || count < 0) {
            std::fprintf(stderr, "usage: bench_crc --passes NAME KIB COUNT\n");
            return 2;
        }
        kTotal = static_cast<std::size_t>(kib) << 10;
        unsigned char* buf = FilledBuffer();
        if (buf == nullptr) {
            return 2;
        }
        std::uint32_t c = 0;
        for (long i = 0; i < count; ++i) {
            Pass(subject->fn, buf, &c);
        }
        std::printf("%08x\n", static_cast<unsigned>(c));
        std::free(buf);
        return 0;
    }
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
    unsigned char* buf = FilledBuffer();
    if (buf == nullptr) {
        return 2;
    }
    // One untimed pass each first: the pages of the buffer, the tables and
    // (under an emulator) the translated code are in place before timing.
    for (Subject& s : subjects) {
        if (s.available) {
            Pass(s.fn, buf, &s.result);
        }
    }
    Subject& byteTable = subjects[1];
    for (int round = 0; round < rounds; ++round) {
        for (Subject& s : subjects) {
            if (s.available) {
                s.gbs.push_back(Pass(s.fn, buf, &s.result));
            }
        }
        for (Subject& s : subjects) {
            if (s.available) {
                s.perByte.push_back(s.gbs.back() / byteTable.gbs.back());
            }
        }
    }
    auto speed = [](const Subject& s) { return bench::Show("%7.3f", bench::SpreadOf(s.gbs)); };
    auto times = [](const Subject& s) { return bench::Show("%.2f", bench::SpreadOf(s.perByte)); };
    // The share of the read-only pass, per round.
    auto share = [&subjects](const Subject& s) {
        std::vector<double> v;
        for (std::size_t i = 0; i < s.gbs.size(); ++i) {
            v.push_back(100.0 * s.gbs[i] / subjects[0].gbs[i]);
        }
        return bench::Show("%.1f", bench::SpreadOf(v));
    };
    const Subject &slice = subjects[2], &rows = subjects[3], &fold = subjects[4],
                  &wide = subjects[5], &block = subjects[6];

    std::printf(
        "%zu MiB in 256 KiB chunks, %d interleaved rounds: median [min..max]; GB/s: 1e9 "
        "bytes per second of processor time\n",
        kTotal >> 20, rounds);
    std::printf("  read-only pass     %s GB/s\n", speed(subjects[0]).c_str());
    std::printf("  byte table         %s GB/s\n", speed(byteTable).c_str());
    std::printf("  slicing-by-16      %s GB/s  %sx byte table (goal 5x)\n", speed(slice).c_str(),
                times(slice).c_str());
    std::printf("  slicing, rows      %s GB/s  %sx byte table (goal on 32-bit ARM: 3x)\n",
                speed(rows).c_str(), times(rows).c_str());
    if (fold.available) {
        std::printf(
            "  folding            %s GB/s  %s %% of read-only pass (goal 80 %%), %sx byte "
            "table\n",
            speed(fold).c_str(), share(fold).c_str(), times(fold).c_str());
    } else {
        std::printf("  folding            not available on this processor\n");
    }
    if (wide.available) {
        std::printf("  folding, 512-bit   %s GB/s  %s %% of read-only pass (goal 80 %%)\n",
                    speed(wide).c_str(), share(wide).c_str());
    } else {
        std::printf("  folding, 512-bit   not available on this processor\n");
    }
    // The path UPDATE_CrcBlock takes for 256 KiB blocks, by its name.
    const char* active = crc::ActiveName();
    const Subject& path = std::strcmp(active, "fold-wide") == 0      ? wide
                          : std::strcmp(active, "fold") == 0         ? fold
                          : std::strcmp(active, "slice16-rows") == 0 ? rows
                                                                     : slice;
    std::vector<double> againstPath;
    for (std::size_t i = 0; i < block.gbs.size(); ++i) {
        againstPath.push_back(block.gbs[i] / path.gbs[i]);
    }
    std::printf("  UPDATE_CrcBlock    %s GB/s  %sx byte table, %sx its path (%s; goal 1x)\n",
                speed(block).c_str(), times(block).c_str(),
                bench::Show("%.2f", bench::SpreadOf(againstPath)).c_str(), active);

    int status = 0;
    const std::uint32_t expected = byteTable.result;
    for (const Subject& s : subjects) {
        if (s.available && s.fn != ReadPass && s.result != expected) {
            std::printf("FAIL: %s disagrees with the byte table\n", s.name);
            status = 1;
        }
    }
    std::free(buf);
    return status;
}
