// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final XOR. Three implementations with identical results.
#include "package/crc_paths.h"

#include <cstring>

#include "package/package.h"
#include "platform/sys.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace crc {
namespace {

// x^n mod P.
constexpr std::uint32_t XPowMod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

// floor(x^64 / P), the Barrett constant (33 bits).
constexpr std::uint64_t BarrettMu() {
    // Long division of x^64 by x^32 + kPoly. `window` holds the dividend's
    // coefficients of degrees d-32 .. d, with degree d at bit 32.
    std::uint64_t q = 0;
    std::uint64_t window = 1ull << 32;
    for (int d = 64; d >= 32; --d) {
        if (window & (1ull << 32)) {
            q |= 1ull << (d - 32);
            window ^= (1ull << 32) | kPoly;
        }
        window <<= 1;
    }
    return q;
}
static_assert(BarrettMu() == 0x104D101DFull);

struct Tables {
    std::uint32_t t[16][256];
};

constexpr Tables MakeTables() {
    Tables tb{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint32_t c = b << 24;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        }
        tb.t[0][b] = c;
    }
    for (int k = 1; k < 16; ++k) {
        for (unsigned b = 0; b < 256; ++b) {
            std::uint32_t prev = tb.t[k - 1][b];
            tb.t[k][b] = (prev << 8) ^ tb.t[0][prev >> 24];
        }
    }
    return tb;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables.t[0][1] == kPoly);

inline std::uint32_t LoadBe32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

#if defined(__x86_64__)

constexpr std::uint64_t kMu = BarrettMu();

#define CRC_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

CRC_TARGET inline __m128i Consts(unsigned distance) {
    // lo qword: x^D mod P, hi qword: x^(D+64) mod P.
    return _mm_set_epi64x(static_cast<long long>(XPowMod(distance + 64)),
                          static_cast<long long>(XPowMod(distance)));
}

// A * x^D reduced to a 96-bit congruent value (A as a 128-bit polynomial).
CRC_TARGET inline __m128i FoldBy(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

CRC_TARGET inline std::uint64_t Mul64(std::uint64_t a, std::uint64_t b, std::uint64_t* hi) {
    __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                     _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    *hi = static_cast<std::uint64_t>(_mm_extract_epi64(r, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(r));
}

// Sixteen message bytes as a polynomial: the first byte holds the top terms.
CRC_TARGET inline __m128i Load(const unsigned char* q) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), swap);
}

CRC_TARGET std::uint32_t FoldX86(const unsigned char* p, std::size_t n, std::uint32_t crc) {
    // The running CRC enters as the first 32 message bits.
    const __m128i init = _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 32), 0);
    __m128i a0 = _mm_xor_si128(Load(p), init);
    __m128i a1 = Load(p + 16);
    __m128i a2 = Load(p + 32);
    __m128i a3 = Load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = Consts(512);
    while (n >= 64) {
        a0 = _mm_xor_si128(FoldBy(a0, k512), Load(p));
        a1 = _mm_xor_si128(FoldBy(a1, k512), Load(p + 16));
        a2 = _mm_xor_si128(FoldBy(a2, k512), Load(p + 32));
        a3 = _mm_xor_si128(FoldBy(a3, k512), Load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i a = _mm_xor_si128(FoldBy(a0, Consts(384)), FoldBy(a1, Consts(256)));
    a = _mm_xor_si128(a, _mm_xor_si128(FoldBy(a2, Consts(128)), a3));
    const __m128i k128 = Consts(128);
    while (n >= 16) {
        a = _mm_xor_si128(FoldBy(a, k128), Load(p));
        p += 16;
        n -= 16;
    }
    // crc = A * x^32 mod P.
    std::uint64_t ahi = static_cast<std::uint64_t>(_mm_extract_epi64(a, 1));
    std::uint64_t alo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a));
    std::uint64_t rhi;
    std::uint64_t rlo = Mul64(ahi, XPowMod(96), &rhi);  // < 96 bits
    rlo ^= alo << 32;
    rhi ^= alo >> 32;
    std::uint64_t unused;
    std::uint64_t s = Mul64(rhi & 0xFFFFFFFFu, XPowMod(64), &unused) ^ rlo;  // < 64 bits
    std::uint64_t q = Mul64(s >> 32, kMu, &unused) >> 32;
    std::uint32_t r =
        static_cast<std::uint32_t>(s) ^ static_cast<std::uint32_t>(Mul64(q, kPoly, &unused));
    return Slice16(p, n, r);
}

#elif defined(__aarch64__)

constexpr std::uint64_t kMu = BarrettMu();

#if defined(__clang__)
#define CRC_TARGET __attribute__((target("aes")))
#else
#define CRC_TARGET __attribute__((target("+crypto")))
#endif

CRC_TARGET inline uint64x2_t Consts(unsigned distance) {
    const std::uint64_t k[2] = {XPowMod(distance), XPowMod(distance + 64)};
    return vld1q_u64(k);
}

CRC_TARGET inline uint64x2_t Mul(std::uint64_t a, std::uint64_t b) {
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

CRC_TARGET inline uint64x2_t FoldBy(uint64x2_t a, uint64x2_t k) {
    uint64x2_t hi = Mul(vgetq_lane_u64(a, 1), vgetq_lane_u64(k, 1));
    uint64x2_t lo = Mul(vgetq_lane_u64(a, 0), vgetq_lane_u64(k, 0));
    return veorq_u64(hi, lo);
}

CRC_TARGET inline uint64x2_t Load(const unsigned char* q) {
    uint8x16_t v = vrev64q_u8(vld1q_u8(q));
    return vreinterpretq_u64_u8(vextq_u8(v, v, 8));
}

CRC_TARGET std::uint32_t FoldArm(const unsigned char* p, std::size_t n, std::uint32_t crc) {
    const std::uint64_t initWords[2] = {0, std::uint64_t{crc} << 32};
    uint64x2_t a0 = veorq_u64(Load(p), vld1q_u64(initWords));
    uint64x2_t a1 = Load(p + 16);
    uint64x2_t a2 = Load(p + 32);
    uint64x2_t a3 = Load(p + 48);
    p += 64;
    n -= 64;
    const uint64x2_t k512 = Consts(512);
    while (n >= 64) {
        a0 = veorq_u64(FoldBy(a0, k512), Load(p));
        a1 = veorq_u64(FoldBy(a1, k512), Load(p + 16));
        a2 = veorq_u64(FoldBy(a2, k512), Load(p + 32));
        a3 = veorq_u64(FoldBy(a3, k512), Load(p + 48));
        p += 64;
        n -= 64;
    }
    uint64x2_t a = veorq_u64(FoldBy(a0, Consts(384)), FoldBy(a1, Consts(256)));
    a = veorq_u64(a, veorq_u64(FoldBy(a2, Consts(128)), a3));
    const uint64x2_t k128 = Consts(128);
    while (n >= 16) {
        a = veorq_u64(FoldBy(a, k128), Load(p));
        p += 16;
        n -= 16;
    }
    std::uint64_t ahi = vgetq_lane_u64(a, 1);
    std::uint64_t alo = vgetq_lane_u64(a, 0);
    uint64x2_t r = Mul(ahi, XPowMod(96));
    std::uint64_t rlo = vgetq_lane_u64(r, 0) ^ (alo << 32);
    std::uint64_t rhi = vgetq_lane_u64(r, 1) ^ (alo >> 32);
    std::uint64_t s = vgetq_lane_u64(Mul(rhi & 0xFFFFFFFFu, XPowMod(64)), 0) ^ rlo;
    std::uint64_t q = vgetq_lane_u64(Mul(s >> 32, kMu), 0) >> 32;
    std::uint32_t res = static_cast<std::uint32_t>(s) ^
                        static_cast<std::uint32_t>(vgetq_lane_u64(Mul(q, kPoly), 0));
    return Slice16(p, n, res);
}

#endif

// Below this length the fixed cost of folding outweighs its speed.
constexpr std::size_t kFoldMin = 256;

enum class Impl { kUnknown, kSlice, kFold };
Impl g_impl = Impl::kUnknown;

Impl Active() {
    // Racing threads store the same answer.
    Impl impl = __atomic_load_n(&g_impl, __ATOMIC_RELAXED);
    if (impl == Impl::kUnknown) {
        impl = FoldAvailable() ? Impl::kFold : Impl::kSlice;
        __atomic_store_n(&g_impl, impl, __ATOMIC_RELAXED);
    }
    return impl;
}

}  // namespace

std::uint32_t Bytewise(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ kTables.t[0][(crc >> 24) ^ p[i]];
    }
    return crc;
}

std::uint32_t Slice16(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = kTables.t;
    while (length >= 16) {
        std::uint32_t w0 = LoadBe32(p) ^ crc;
        std::uint32_t w1 = LoadBe32(p + 4);
        std::uint32_t w2 = LoadBe32(p + 8);
        std::uint32_t w3 = LoadBe32(p + 12);
        crc = t[15][w0 >> 24] ^ t[14][(w0 >> 16) & 0xFF] ^ t[13][(w0 >> 8) & 0xFF] ^
              t[12][w0 & 0xFF] ^ t[11][w1 >> 24] ^ t[10][(w1 >> 16) & 0xFF] ^
              t[9][(w1 >> 8) & 0xFF] ^ t[8][w1 & 0xFF] ^ t[7][w2 >> 24] ^ t[6][(w2 >> 16) & 0xFF] ^
              t[5][(w2 >> 8) & 0xFF] ^ t[4][w2 & 0xFF] ^ t[3][w3 >> 24] ^ t[2][(w3 >> 16) & 0xFF] ^
              t[1][(w3 >> 8) & 0xFF] ^ t[0][w3 & 0xFF];
        p += 16;
        length -= 16;
    }
    return Bytewise(p, length, crc);
}

bool FoldAvailable() {
#if defined(__x86_64__) || defined(__aarch64__)
    return plat::CpuHasCarrylessMultiply();
#else
    return false;
#endif
}

std::uint32_t Fold(const void* data, std::size_t length, std::uint32_t crc) {
#if defined(__x86_64__)
    if (length >= 64) {
        return FoldX86(static_cast<const unsigned char*>(data), length, crc);
    }
#elif defined(__aarch64__)
    if (length >= 64) {
        return FoldArm(static_cast<const unsigned char*>(data), length, crc);
    }
#endif
    return Slice16(data, length, crc);
}

const char* ActiveName() {
    return Active() == Impl::kFold ? "fold" : "slice16";
}

}  // namespace crc

std::uint32_t UPDATE_CrcBlock(const void* data, std::size_t length, std::uint32_t crc) {
    if (length >= crc::kFoldMin && crc::Active() == crc::Impl::kFold) {
        return crc::Fold(data, length, crc);
    }
    return crc::Slice16(data, length, crc);
}
