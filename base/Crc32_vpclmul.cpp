// The folding of Crc32_pclmul.cpp with sixteen 128-bit lanes in four
// 512-bit registers (256 bytes a step, VPCLMULQDQ); the lanes then fold
// into one register of four, and those finish as in the SSE kernel. Built
// with -mavx512f -mvpclmulqdq; only called after a CPUID check.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <zlib.h>

uint32_t crc32_vpclmul_fold(const uint8_t* data, size_t length);

namespace {

// x^(d+32) and x^(d-32) mod P, bit-reflected and shifted as in the SSE
// kernel, for the fold distances d.
constexpr uint64_t kFold16Lo = 0x11542778a; // 2048-bit distance
constexpr uint64_t kFold16Hi = 0x1322d1430;
constexpr uint64_t kFold4Lo = 0x154442bd4;  // 512-bit distance
constexpr uint64_t kFold4Hi = 0x1c6e41596;
constexpr uint64_t kFold1Lo = 0x1751997d0;  // 128-bit distance
constexpr uint64_t kFold1Hi = 0x0ccaa009e;
constexpr uint64_t kFold32 = 0x163cd6124;   // 64 -> 32 bits
constexpr uint64_t kPoly = 0x1db710641;     // P', reflected
constexpr uint64_t kMu = 0x1f7011641;       // Barrett constant

inline __m512i fold(__m512i lanes, __m512i k, __m512i next)
{
    const __m512i lo = _mm512_clmulepi64_epi128(lanes, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(lanes, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96); // lo ^ hi ^ next
}

inline __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

inline __m512i load512(const uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

inline __m128i load128(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The same pair in every 128-bit lane. (Not the broadcast and extract
// intrinsics: g++ 12 warns about their undefined-register idiom.)
inline __m512i constants(uint64_t lo, uint64_t hi)
{
    const auto l = static_cast<long long>(lo), h = static_cast<long long>(hi);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// Raw (not complemented) CRC state over len bytes, len >= 256 and a
// multiple of 16; crc is the pre-inverted running value.
uint32_t foldBlocks(uint32_t crc, const uint8_t* p, size_t len)
{
    __m512i x0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    __m512i x1 = load512(p + 64);
    __m512i x2 = load512(p + 128);
    __m512i x3 = load512(p + 192);
    p += 256;
    len -= 256;

    const __m512i k16 = constants(kFold16Lo, kFold16Hi);
    while (len >= 256) {
        x0 = fold(x0, k16, load512(p));
        x1 = fold(x1, k16, load512(p + 64));
        x2 = fold(x2, k16, load512(p + 128));
        x3 = fold(x3, k16, load512(p + 192));
        p += 256;
        len -= 256;
    }

    const __m512i k4 = constants(kFold4Lo, kFold4Hi);
    x0 = fold(x0, k4, x1);
    x0 = fold(x0, k4, x2);
    x0 = fold(x0, k4, x3);
    while (len >= 64) {
        x0 = fold(x0, k4, load512(p));
        p += 64;
        len -= 64;
    }

    // Four lanes of 16 bytes in a row, as the SSE kernel has them after its
    // main loop.
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, x0);
    __m128i a = load128(lanes);
    a = fold(a, k1, load128(lanes + 16));
    a = fold(a, k1, load128(lanes + 32));
    a = fold(a, k1, load128(lanes + 48));
    while (len >= 16) {
        a = fold(a, k1, load128(p));
        p += 16;
        len -= 16;
    }

    // 128 -> 96 bits: the low half times x^64-distance constant, plus the
    // high half moved down.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i t = _mm_clmulepi64_si128(a, k1, 0x10);
    a = _mm_xor_si128(_mm_srli_si128(a, 8), t);

    // 96 -> 64 bits.
    const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(kFold32));
    t = _mm_srli_si128(a, 4);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, mask32), k5, 0x00);
    a = _mm_xor_si128(a, t);

    // Barrett reduction 64 -> 32 bits.
    const __m128i pm = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPoly));
    t = a;
    a = _mm_clmulepi64_si128(_mm_and_si128(a, mask32), pm, 0x10);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, mask32), pm, 0x00);
    a = _mm_xor_si128(a, t);
    return static_cast<uint32_t>(_mm_extract_epi32(a, 1));
}

}  // namespace

uint32_t crc32_vpclmul_fold(const uint8_t* data, size_t length)
{
    if (length < 256)
        return static_cast<uint32_t>(crc32_z(0, data, length));
    const size_t bulk = length & ~size_t{15};
    const uint32_t crc = ~foldBlocks(0xffffffffu, data, bulk);
    // The last few bytes continue from the finished value.
    return static_cast<uint32_t>(crc32_z(crc, data + bulk, length - bulk));
}
