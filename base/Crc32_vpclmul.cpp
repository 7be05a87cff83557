// The folding of Crc32_pclmul.cpp with sixteen 128-bit lanes in four
// 512-bit registers (256 bytes a step, VPCLMULQDQ); the lanes then fold
// into one register of four, and those finish as in the SSE kernel. Built
// with -mavx512f -mvpclmulqdq; only called after a CPUID check.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "base/Crc32_fold.h"

uint32_t crc32_vpclmul_fold(const uint8_t* data, size_t length);

namespace {

using namespace crc32_fold;

// 2048-bit fold distance, as the constants of Crc32_fold.h.
constexpr uint64_t kFold16Lo = 0x11542778a;
constexpr uint64_t kFold16Hi = 0x1322d1430;

inline __m512i fold(__m512i lanes, __m512i k, __m512i next)
{
    const __m512i lo = _mm512_clmulepi64_epi128(lanes, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(lanes, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96); // lo ^ hi ^ next
}

inline __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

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
    const __m128i k1 = fold1Constants();
    alignas(64) uint8_t lanes[64];
    _mm512_store_si512(lanes, x0);
    __m128i a = load128(lanes);
    a = crc32_fold::fold(a, k1, load128(lanes + 16));
    a = crc32_fold::fold(a, k1, load128(lanes + 32));
    a = crc32_fold::fold(a, k1, load128(lanes + 48));
    return finish(a, p, len);
}

} // namespace

uint32_t crc32_vpclmul_fold(const uint8_t* data, size_t length) { return crc32(data, length, 256, foldBlocks); }
