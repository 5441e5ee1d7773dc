// Every CRC implementation against the byte-at-a-time table.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "package/crc_paths.h"
#include "package/package.h"
#include "support/package.h"

namespace {

using CrcFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

// fn may be called just when available is true, since the folding versions depend on what the
// processor offers.
struct Impl {
    const char* name;
    CrcFn fn;
    bool available;
};

std::vector<Impl> Impls() {
    return {
        {"slice16", crc::Slice16, true},
        {"slice16-rows", crc::Slice16Rows, true},
        {"fold", crc::Fold, crc::FoldAvailable()},
        {"fold-wide", crc::FoldWide, crc::FoldWideAvailable()},
        {"UPDATE_CrcBlock", UPDATE_CrcBlock, true},
    };
}

TEST(Crc, CheckValues) {
    const char digits[] = "123456789";
    // The reference itself is checked first, because the other tests compare against it. This is
    // the check value of the CRC-32 that works from the most significant bit and has no final
    // inversion.
    EXPECT_EQ(crc::Bytewise(digits, 9, 0xFFFFFFFFu), 0x0376E6E7u);
    for (const Impl& impl : Impls()) {
        if (impl.available) {
            EXPECT_EQ(impl.fn(digits, 9, 0xFFFFFFFFu), 0x0376E6E7u) << impl.name;
        }
    }
    // The boot-environment CRC is the other convention.
    EXPECT_EQ(UPDATE_Crc32(0, digits, 9), 0xCBF43926u);
    // The earlier result is passed back in as the start value, so splitting the nine digits into
    // four and five must give the same CRC.
    EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
}

// Ties the byte table to a bit-by-bit calculation, so a wrong table cannot pass merely because the
// fast versions agree with it. The fixed seed makes a failure repeatable.
TEST(Crc, ByteTableMatchesDefinition) {
    std::mt19937 rng(7);
    std::vector<unsigned char> buf(4096);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 4096u}) {
        std::uint32_t init = rng();
        EXPECT_EQ(crc::Bytewise(buf.data(), n, init), testkit::BitwiseCrc(buf.data(), n, init))
            << n;
    }
}

// Random data at unaligned starts, lengths around every block size of the
// fast paths and random ones, random initial values.
void MatchesByteTable(const Impl& impl) {
    std::mt19937_64 rng(20261221);
    std::vector<unsigned char> buf(1 << 20);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    std::vector<std::size_t> lengths;
    for (std::size_t base : {0u, 16u, 64u, 128u, 256u, 512u, 768u, 4096u, 65536u}) {
        for (int d = -3; d <= 3; ++d) {
            // Base 0 with a negative d would wrap to a huge length, so the sum is tested as a
            // signed number first. Base 16 gives 13 to 19, base 0 gives 0 to 3.
            if (static_cast<long>(base) + d >= 0)
                lengths.push_back(base + d);
        }
    }
    for (int i = 0; i < 300; ++i)
        lengths.push_back(rng() % 20000);
    // Leaving out 64 bytes makes room for the start offset of up to 63 chosen below, so the range
    // stays inside the buffer.
    for (int i = 0; i < 10; ++i)
        lengths.push_back(rng() % (buf.size() - 64));
    for (std::size_t len : lengths) {
        std::size_t off = rng() % 64;
        std::uint32_t init = static_cast<std::uint32_t>(rng());
        // A mismatch ends this helper at once but not the test that called it.
        ASSERT_EQ(impl.fn(buf.data() + off, len, init), crc::Bytewise(buf.data() + off, len, init))
            << impl.name << " len " << len << " off " << off << " init " << init;
    }
}

TEST(Crc, SlicingMatchesByteTable) {
    MatchesByteTable({"slice16", crc::Slice16, true});
    MatchesByteTable({"slice16-rows", crc::Slice16Rows, true});
    MatchesByteTable({"UPDATE_CrcBlock", UPDATE_CrcBlock, true});
}

TEST(Crc, FoldingMatchesByteTable) {
    std::string skipped;
    for (const Impl& impl : {Impl{"fold", crc::Fold, crc::FoldAvailable()},
                             Impl{"fold-wide", crc::FoldWide, crc::FoldWideAvailable()}}) {
        if (impl.available) {
            MatchesByteTable(impl);
        } else {
            skipped += std::string(" ") + impl.name;
        }
    }
    // Skipping waits until the loop is done, so a version that is available is still tested when
    // the other is not.
    if (!skipped.empty()) {
        GTEST_SKIP() << "not on this processor:" << skipped;
    }
}

TEST(Crc, SpecialInputsThroughEveryPath) {
    // All-zero and all-one data with extreme initial values.
    for (unsigned char fill : {0x00, 0xFF, 0x80}) {
        // 3000 is not a multiple of 16, so 16-byte steps leave a tail of 8 bytes.
        std::vector<unsigned char> buf(3000, fill);
        for (std::uint32_t init : {0u, 0xFFFFFFFFu, 0x80000000u, 1u}) {
            std::uint32_t want = crc::Bytewise(buf.data(), buf.size(), init);
            for (const Impl& impl : Impls()) {
                if (impl.available) {
                    EXPECT_EQ(impl.fn(buf.data(), buf.size(), init), want)
                        << impl.name << " fill " << int{fill} << " init " << init;
                }
            }
        }
    }
}

TEST(Crc, ChainedBlocksEqualOneBlock) {
    std::mt19937 rng(3);
    std::vector<unsigned char> buf(200000);
    for (auto& b : buf)
        b = static_cast<unsigned char>(rng());
    std::uint32_t whole = crc::Bytewise(buf.data(), buf.size(), 0xFFFFFFFFu);
    for (int trial = 0; trial < 20; ++trial) {
        std::uint32_t c = 0xFFFFFFFFu;
        std::size_t pos = 0;
        while (pos < buf.size()) {
            // A block may be empty, in which case the CRC must come back unchanged and the loop
            // draws again; the minimum trims the last block to what is left.
            std::size_t n = std::min<std::size_t>(buf.size() - pos, rng() % 70000);
            c = UPDATE_CrcBlock(buf.data() + pos, n, c);
            pos += n;
        }
        EXPECT_EQ(c, whole);
    }
}

}  // namespace
