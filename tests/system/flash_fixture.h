// Simulated flash helpers for system tests: make a partition, read what the
// flash holds, program it, and read the trace of flash operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/sim.h"

namespace flashtest {

inline const std::string kMk = std::string(BUILD_DIR) + "/sim/simflash-mk";

// simflash-mk for a recorder path, with the geometry arguments.
inline void Make(const simtest::Sim& sim, const std::string& dev,
                 const std::vector<std::string>& geometry) {
    std::vector<std::string> argv = {kMk, sim.Path(dev)};
    argv.insert(argv.end(), geometry.begin(), geometry.end());
    simtest::RunResult r = simtest::RunHost(argv);
    ASSERT_EQ(r.status, 0) << r.err;
}

// What the flash reads at [offset, offset + length) (length 0: to the end).
inline std::string Dump(const simtest::Sim& sim, const std::string& dev, unsigned long offset = 0,
                        unsigned long length = 0) {
    std::vector<std::string> argv = {kMk, "--dump", sim.Path(dev), "--offset",
                                     std::to_string(offset)};
    if (length != 0) {
        argv.insert(argv.end(), {"--length", std::to_string(length)});
    }
    simtest::RunResult r = simtest::RunHost(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Programs bytes with flash semantics (bits only cleared), as a previous
// image would have left them.
inline void Program(const simtest::Sim& sim, const std::string& dev, const std::string& data,
                    unsigned long offset = 0) {
    std::string file = sim.Path("/var/sim/program.tmp");
    simtest::WriteFile(file, data);
    simtest::RunResult r = simtest::RunHost(
        {kMk, "--program", sim.Path(dev), file, "--offset", std::to_string(offset)});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Starts recording flash operations; Trace() returns them, one per line.
inline void StartTrace(const simtest::Sim& sim) {
    sim.Write("/var/sim/flash.trace", "");
}
inline std::vector<std::string> Trace(const simtest::Sim& sim) {
    return simtest::Lines(sim.Read("/var/sim/flash.trace"));
}
// Trace lines of one operation ("erase", "write", ...).
inline std::vector<std::string> TraceOf(const simtest::Sim& sim, const std::string& op) {
    std::vector<std::string> out;
    for (const auto& line : Trace(sim)) {
        if (line.compare(0, op.size() + 1, op + " ") == 0) {
            out.push_back(line);
        }
    }
    return out;
}

inline void Fault(const simtest::Sim& sim, const std::string& rules) {
    sim.Write("/var/sim/faults", rules);
}

// Reference CRC-32 of the boot environment (zlib convention), bit by bit,
// over bytes [from, to) of `data`.
inline std::uint32_t Crc32(const std::string& data, std::size_t from, std::size_t to) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// A 32-bit value as four bytes, least significant first.
inline std::string Le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// Deterministic test data (support/testkit.h).
using testkit::RandomBytes;

inline std::string Erased(std::size_t n) {
    return std::string(n, '\xff');
}

}  // namespace flashtest
