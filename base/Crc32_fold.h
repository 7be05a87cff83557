#pragma once

// The parts the carry-less-multiply CRC-32 kernels share: fold constants,
// the 128-bit fold and the reduction of the last lane to 32 bits. Each
// kernel is built with its own instruction-set flags, so everything here
// has internal linkage: every kernel compiles its own copy, and no copy
// built for a wider instruction set can stand in for another's.
// Include only from the kernels, after <immintrin.h>.

#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <zlib.h>

namespace crc32_fold {

// x^(d+32) and x^(d-32) mod P, bit-reflected and shifted as the reflected
// algorithm needs, for the fold distances d.
constexpr uint64_t kFold4Lo = 0x154442bd4; // 512-bit distance
constexpr uint64_t kFold4Hi = 0x1c6e41596;
constexpr uint64_t kFold1Lo = 0x1751997d0; // 128-bit distance
constexpr uint64_t kFold1Hi = 0x0ccaa009e;
constexpr uint64_t kFold32 = 0x163cd6124;  // 64 -> 32 bits
constexpr uint64_t kPoly = 0x1db710641;    // P', reflected
constexpr uint64_t kMu = 0x1f7011641;      // Barrett constant

static inline __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

static inline __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

static inline __m128i fold1Constants()
{
    return _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
}

// Folds the remaining whole 16-byte pieces into lane a, then reduces it to
// the raw 32-bit state.
static inline uint32_t finish(__m128i a, const uint8_t* p, size_t len)
{
    const __m128i k1 = fold1Constants();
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

// The CRC of length bytes: foldBlocks(state, p, n) takes the whole 16-byte
// pieces when there are at least minLength bytes; zlib does short inputs
// and the last few bytes.
template <class FoldBlocks>
static inline uint32_t crc32(const uint8_t* data, size_t length, size_t minLength, FoldBlocks foldBlocks)
{
    if (length < minLength) return static_cast<uint32_t>(crc32_z(0, data, length));
    const size_t bulk = length & ~size_t{15};
    const uint32_t crc = ~foldBlocks(0xffffffffu, data, bulk);
    // The last few bytes continue from the finished value.
    return static_cast<uint32_t>(crc32_z(crc, data + bulk, length - bulk));
}

} // namespace crc32_fold
