// Carry-less-multiply folding for the reflected CRC-32 polynomial, after the
// method of Intel's white paper on CRC computation with PCLMULQDQ: four
// 128-bit lanes fold 64 bytes per step, then reduce to one lane, to 64 bits
// and finally to 32 bits by Barrett reduction. Built with -msse4.1 -mpclmul;
// only called after a CPUID check.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <zlib.h>

uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length);

namespace {

// Fold constants for P = 0x104C11DB7, bit-reflected and shifted as the
// reflected algorithm needs: x^(t) mod P for the fold distances.
constexpr uint64_t kFold4Lo = 0x154442bd4;  // 512-bit distance
constexpr uint64_t kFold4Hi = 0x1c6e41596;
constexpr uint64_t kFold1Lo = 0x1751997d0;  // 128-bit distance
constexpr uint64_t kFold1Hi = 0x0ccaa009e;
constexpr uint64_t kFold32 = 0x163cd6124;   // 64 -> 32 bits
constexpr uint64_t kPoly = 0x1db710641;     // P', reflected
constexpr uint64_t kMu = 0x1f7011641;       // Barrett constant

inline __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Raw (not complemented) CRC state over len bytes, len >= 64 and a
// multiple of 16; crc is the pre-inverted running value.
uint32_t foldBlocks(uint32_t crc, const uint8_t* p, size_t len)
{
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    len -= 64;

    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi),
                                      static_cast<long long>(kFold4Lo));
    while (len >= 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
        p += 64;
        len -= 64;
    }

    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi),
                                      static_cast<long long>(kFold1Lo));
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    while (len >= 16) {
        x0 = fold(x0, k1, load(p));
        p += 16;
        len -= 16;
    }

    // 128 -> 96 bits: the low half times x^64-distance constant, plus the
    // high half moved down.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i t = _mm_clmulepi64_si128(x0, k1, 0x10);
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), t);

    // 96 -> 64 bits.
    const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(kFold32));
    t = _mm_srli_si128(x0, 4);
    x0 = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5, 0x00);
    x0 = _mm_xor_si128(x0, t);

    // Barrett reduction 64 -> 32 bits.
    const __m128i pm = _mm_set_epi64x(static_cast<long long>(kMu),
                                      static_cast<long long>(kPoly));
    t = x0;
    x0 = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), pm, 0x10);
    x0 = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), pm, 0x00);
    x0 = _mm_xor_si128(x0, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
}

}  // namespace

uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length)
{
    if (length < 64)
        return static_cast<uint32_t>(crc32_z(0, data, length));
    const size_t bulk = length & ~size_t{15};
    const uint32_t crc = ~foldBlocks(0xffffffffu, data, bulk);
    // The last few bytes continue from the finished value.
    return static_cast<uint32_t>(crc32_z(crc, data + bulk, length - bulk));
}
