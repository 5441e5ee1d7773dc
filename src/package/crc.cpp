// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final XOR. Four implementations with identical results: the
// byte table, slicing-by-16, and carry-less multiply folding on 128-bit and
// on 512-bit registers. Folding treats each 16-byte block as a polynomial
// (first byte highest), keeps running sums congruent modulo P by multiplying
// with x^D mod P, and ends with a Barrett reduction.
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

// The byte table on its own, so that a build whose long blocks go through
// the row layout carries only that and this (the linker drops the unused
// one of the two 16 KiB layouts).
struct ByteTable {
    std::uint32_t t[256];
};

constexpr ByteTable MakeByteTable() {
    ByteTable tb{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint32_t c = b << 24;
        for (int k = 0; k < 8; ++k) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
        }
        tb.t[b] = c;
    }
    return tb;
}

constexpr ByteTable kByteTable = MakeByteTable();
static_assert(kByteTable.t[1] == kPoly);

struct Tables {
    std::uint32_t t[16][256];
};

constexpr Tables MakeTables() {
    Tables tb{};
    for (unsigned b = 0; b < 256; ++b) {
        tb.t[0][b] = kByteTable.t[b];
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

// The same tables by byte value: row b holds t[0][b] .. t[15][b], 64 bytes.
struct Rows {
    std::uint32_t r[256][16];
};

constexpr Rows MakeRows() {
    Rows rows{};
    for (unsigned b = 0; b < 256; ++b) {
        for (int k = 0; k < 16; ++k) {
            rows.r[b][k] = kTables.t[k][b];
        }
    }
    return rows;
}

alignas(64) constexpr Rows kRows = MakeRows();

#if defined(__x86_64__)

constexpr std::uint64_t kMu = BarrettMu();
constexpr std::uint64_t kX96 = XPowMod(96);
constexpr std::uint64_t kX64 = XPowMod(64);

#define CRC_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

// Folding constants for a distance of D bits: lo qword x^D mod P, hi qword
// x^(D+64) mod P.
template <unsigned D>
CRC_TARGET inline __m128i Consts() {
    constexpr std::uint32_t lo = XPowMod(D);
    constexpr std::uint32_t hi = XPowMod(D + 64);
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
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

// Folds the remaining whole blocks into `a`, reduces it to the CRC and runs
// the last bytes through the tables.
CRC_TARGET std::uint32_t Finish(__m128i a, const unsigned char* p, std::size_t n) {
    const __m128i k128 = Consts<128>();
    while (n >= 16) {
        a = _mm_xor_si128(FoldBy(a, k128), Load(p));
        p += 16;
        n -= 16;
    }
    // crc = A * x^32 mod P.
    std::uint64_t ahi = static_cast<std::uint64_t>(_mm_extract_epi64(a, 1));
    std::uint64_t alo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a));
    std::uint64_t rhi;
    std::uint64_t rlo = Mul64(ahi, kX96, &rhi);  // < 96 bits
    rlo ^= alo << 32;
    rhi ^= alo >> 32;
    std::uint64_t unused;
    std::uint64_t s = Mul64(rhi & 0xFFFFFFFFu, kX64, &unused) ^ rlo;  // < 64 bits
    std::uint64_t q = Mul64(s >> 32, kMu, &unused) >> 32;
    std::uint32_t r =
        static_cast<std::uint32_t>(s) ^ static_cast<std::uint32_t>(Mul64(q, kPoly, &unused));
    return Slice16(p, n, r);
}

// At least 64 bytes.
CRC_TARGET std::uint32_t FoldX86(const unsigned char* p, std::size_t n, std::uint32_t crc) {
    // The running CRC enters as the first 32 message bits.
    const __m128i init = _mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 32), 0);
    __m128i a0 = _mm_xor_si128(Load(p), init);
    __m128i a1 = Load(p + 16);
    __m128i a2 = Load(p + 32);
    __m128i a3 = Load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = Consts<512>();
    while (n >= 64) {
        a0 = _mm_xor_si128(FoldBy(a0, k512), Load(p));
        a1 = _mm_xor_si128(FoldBy(a1, k512), Load(p + 16));
        a2 = _mm_xor_si128(FoldBy(a2, k512), Load(p + 32));
        a3 = _mm_xor_si128(FoldBy(a3, k512), Load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i a = _mm_xor_si128(FoldBy(a0, Consts<384>()), FoldBy(a1, Consts<256>()));
    a = _mm_xor_si128(a, _mm_xor_si128(FoldBy(a2, Consts<128>()), a3));
    return Finish(a, p, n);
}

// The same folding on 512-bit registers: four 16-byte blocks per register,
// four registers per step (256 bytes).
#define CRC_WIDE_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,sse4.1,ssse3")))

// Byte order reversed within each 16-byte lane.
alignas(64) constexpr unsigned char kLaneSwap[64] = {
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
};

CRC_WIDE_TARGET inline __m512i LoadWide(const unsigned char* q) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(q), _mm512_load_si512(kLaneSwap));
}

CRC_WIDE_TARGET inline __m512i FoldWideBy(__m512i a, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11),
                                     _mm512_clmulepi64_epi128(a, k, 0x00), next, 0x96);
}

// At least 256 bytes.
CRC_WIDE_TARGET std::uint32_t FoldX86Wide(const unsigned char* p, std::size_t n,
                                          std::uint32_t crc) {
    const __m512i init =
        _mm512_zextsi128_si512(_mm_set_epi64x(static_cast<long long>(std::uint64_t{crc} << 32), 0));
    __m512i a0 = _mm512_xor_si512(LoadWide(p), init);
    __m512i a1 = LoadWide(p + 64);
    __m512i a2 = LoadWide(p + 128);
    __m512i a3 = LoadWide(p + 192);
    p += 256;
    n -= 256;
    constexpr std::uint32_t lo = XPowMod(2048);
    constexpr std::uint32_t hi = XPowMod(2048 + 64);
    const __m512i k = _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
    while (n >= 256) {
        a0 = FoldWideBy(a0, k, LoadWide(p));
        a1 = FoldWideBy(a1, k, LoadWide(p + 64));
        a2 = FoldWideBy(a2, k, LoadWide(p + 128));
        a3 = FoldWideBy(a3, k, LoadWide(p + 192));
        p += 256;
        n -= 256;
    }
    // Sixteen blocks in message order, folded into one.
    alignas(64) __m128i blocks[16];
    _mm512_store_si512(blocks, a0);
    _mm512_store_si512(blocks + 4, a1);
    _mm512_store_si512(blocks + 8, a2);
    _mm512_store_si512(blocks + 12, a3);
    const __m128i k128 = Consts<128>();
    __m128i a = blocks[0];
    for (int i = 1; i < 16; ++i) {
        a = _mm_xor_si128(FoldBy(a, k128), blocks[i]);
    }
    return Finish(a, p, n);
}

#elif defined(__aarch64__)

constexpr std::uint64_t kMu = BarrettMu();
constexpr std::uint64_t kX96 = XPowMod(96);
constexpr std::uint64_t kX64 = XPowMod(64);

#if defined(__clang__)
#define CRC_TARGET __attribute__((target("aes")))
#else
#define CRC_TARGET __attribute__((target("+crypto")))
#endif

template <unsigned D>
CRC_TARGET inline uint64x2_t Consts() {
    return vcombine_u64(vcreate_u64(XPowMod(D)), vcreate_u64(XPowMod(D + 64)));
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
    const uint64x2_t init = vcombine_u64(vcreate_u64(0), vcreate_u64(std::uint64_t{crc} << 32));
    uint64x2_t a0 = veorq_u64(Load(p), init);
    uint64x2_t a1 = Load(p + 16);
    uint64x2_t a2 = Load(p + 32);
    uint64x2_t a3 = Load(p + 48);
    p += 64;
    n -= 64;
    const uint64x2_t k512 = Consts<512>();
    while (n >= 64) {
        a0 = veorq_u64(FoldBy(a0, k512), Load(p));
        a1 = veorq_u64(FoldBy(a1, k512), Load(p + 16));
        a2 = veorq_u64(FoldBy(a2, k512), Load(p + 32));
        a3 = veorq_u64(FoldBy(a3, k512), Load(p + 48));
        p += 64;
        n -= 64;
    }
    uint64x2_t a = veorq_u64(FoldBy(a0, Consts<384>()), FoldBy(a1, Consts<256>()));
    a = veorq_u64(a, veorq_u64(FoldBy(a2, Consts<128>()), a3));
    const uint64x2_t k128 = Consts<128>();
    while (n >= 16) {
        a = veorq_u64(FoldBy(a, k128), Load(p));
        p += 16;
        n -= 16;
    }
    std::uint64_t ahi = vgetq_lane_u64(a, 1);
    std::uint64_t alo = vgetq_lane_u64(a, 0);
    uint64x2_t r = Mul(ahi, kX96);
    std::uint64_t rlo = vgetq_lane_u64(r, 0) ^ (alo << 32);
    std::uint64_t rhi = vgetq_lane_u64(r, 1) ^ (alo >> 32);
    std::uint64_t s = vgetq_lane_u64(Mul(rhi & 0xFFFFFFFFu, kX64), 0) ^ rlo;
    std::uint64_t q = vgetq_lane_u64(Mul(s >> 32, kMu), 0) >> 32;
    std::uint32_t res = static_cast<std::uint32_t>(s) ^
                        static_cast<std::uint32_t>(vgetq_lane_u64(Mul(q, kPoly), 0));
    return Slice16(p, n, res);
}

#endif

// Below this length the fixed cost of folding outweighs its speed.
constexpr std::size_t kFoldMin = 256;

using BlockFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);

struct Choice {
    BlockFn fn;
    const char* name;
};

// The implementation for long blocks, chosen once. Reached through one
// pointer, so that a block runs through exactly one of them.
const Choice& Active() {
#if defined(__arm__)
    // Word loads and one-instruction row offsets beat byte loads on 32-bit ARM.
    static constexpr Choice choice{Slice16Rows, "slice16-rows"};
#else
    static const Choice choice = FoldWideAvailable() ? Choice{FoldWide, "fold-wide"}
                                 : FoldAvailable()   ? Choice{Fold, "fold"}
                                                     : Choice{Slice16, "slice16"};
#endif
    return choice;
}

// Short blocks: the table method of the build.
#if defined(__arm__)
constexpr BlockFn kShortBlock = Slice16Rows;
#else
constexpr BlockFn kShortBlock = Slice16;
#endif

}  // namespace

// On 32-bit ARM the table loops start on a 512-byte boundary, so that none of
// them straddles a page wherever the linker puts it: an emulator re-enters a
// loop that crosses a page through a slow lookup, which would make its timing
// depend on the link instead of the method.
#if defined(__arm__)
#define CRC_TABLE_LOOP __attribute__((aligned(512)))
#else
#define CRC_TABLE_LOOP
#endif

CRC_TABLE_LOOP std::uint32_t Bytewise(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ kByteTable.t[(crc >> 24) ^ p[i]];
    }
    return crc;
}

CRC_TABLE_LOOP std::uint32_t Slice16(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = kTables.t;
    while (length >= 16) {
        crc = t[15][p[0] ^ (crc >> 24)] ^ t[14][p[1] ^ ((crc >> 16) & 0xFF)] ^
              t[13][p[2] ^ ((crc >> 8) & 0xFF)] ^ t[12][p[3] ^ (crc & 0xFF)] ^ t[11][p[4]] ^
              t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
              t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        length -= 16;
    }
    return Bytewise(p, length, crc);
}

CRC_TABLE_LOOP std::uint32_t Slice16Rows(const void* data, std::size_t length, std::uint32_t crc) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const auto* p = static_cast<const unsigned char*>(data);
    const auto* rows = reinterpret_cast<const unsigned char*>(kRows.r);
    while (length >= 16) {
        std::uint32_t w0, w1, w2, w3;
        std::memcpy(&w0, p, 4);
        std::memcpy(&w1, p + 4, 4);
        std::memcpy(&w2, p + 8, 4);
        std::memcpy(&w3, p + 12, 4);
        // The running CRC meets the first four bytes, its top byte the first.
        w0 ^= __builtin_bswap32(crc);
        // Table k's entry for byte `shift` of word w: row offset byte * 64,
        // taken from the word with one shift and mask, plus 4 * k.
        auto at = [rows](std::uint32_t word, unsigned shift, unsigned k) {
            const std::uint32_t offset = ((word >> shift) & 0xFFu) << 6;
            return *reinterpret_cast<const std::uint32_t*>(rows + offset + 4 * k);
        };
        crc = at(w0, 0, 15) ^ at(w0, 8, 14) ^ at(w0, 16, 13) ^ at(w0, 24, 12) ^ at(w1, 0, 11) ^
              at(w1, 8, 10) ^ at(w1, 16, 9) ^ at(w1, 24, 8) ^ at(w2, 0, 7) ^ at(w2, 8, 6) ^
              at(w2, 16, 5) ^ at(w2, 24, 4) ^ at(w3, 0, 3) ^ at(w3, 8, 2) ^ at(w3, 16, 1) ^
              at(w3, 24, 0);
        p += 16;
        length -= 16;
    }
    return Bytewise(p, length, crc);
#else
    return Slice16(data, length, crc);
#endif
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

bool FoldWideAvailable() {
#if defined(__x86_64__)
    return plat::CpuHasWideCarrylessMultiply();
#else
    return false;
#endif
}

std::uint32_t FoldWide(const void* data, std::size_t length, std::uint32_t crc) {
#if defined(__x86_64__)
    if (length >= 256) {
        return FoldX86Wide(static_cast<const unsigned char*>(data), length, crc);
    }
#endif
    return Fold(data, length, crc);
}

const char* ActiveName() {
    return Active().name;
}

}  // namespace crc

std::uint32_t UPDATE_CrcBlock(const void* data, std::size_t length, std::uint32_t crc) {
    if (length < crc::kFoldMin) {
        return crc::kShortBlock(data, length, crc);
    }
    return crc::Active().fn(data, length, crc);
}
