// Carry-less-multiply folding for the reflected CRC-32 polynomial, after the
// method of Intel's white paper on CRC computation with PCLMULQDQ: four
// 128-bit lanes fold 64 bytes per step, then reduce to one lane, to 64 bits
// and finally to 32 bits by Barrett reduction. Built with -msse4.1 -mpclmul;
// only called after a CPUID check.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "base/Crc32_fold.h"

uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length);

namespace {

using namespace crc32_fold;

// Raw (not complemented) CRC state over len bytes, len >= 64 and a
// multiple of 16; crc is the pre-inverted running value.
uint32_t foldBlocks(uint32_t crc, const uint8_t* p, size_t len)
{
    __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load128(p + 16);
    __m128i x2 = load128(p + 32);
    __m128i x3 = load128(p + 48);
    p += 64;
    len -= 64;

    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
    while (len >= 64) {
        x0 = fold(x0, k4, load128(p));
        x1 = fold(x1, k4, load128(p + 16));
        x2 = fold(x2, k4, load128(p + 32));
        x3 = fold(x3, k4, load128(p + 48));
        p += 64;
        len -= 64;
    }

    const __m128i k1 = fold1Constants();
    x0 = fold(x0, k1, x1);
    x0 = fold(x0, k1, x2);
    x0 = fold(x0, k1, x3);
    return finish(x0, p, len);
}

} // namespace

uint32_t crc32_pclmul_fold(const uint8_t* data, size_t length) { return crc32(data, length, 64, foldBlocks); }
