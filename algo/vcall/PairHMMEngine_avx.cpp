// AVX pair-HMM engines: 256-bit lanes, 8 floats or 4 doubles. First AVX
// generation only: no fused multiply-add, byte work in 128-bit registers.

#include "algo/vcall/pairhmm_simd_internal.h"

#include <immintrin.h>

#include <cstring>

namespace {

// Bytes equal, or either one "N": the lanes that take the match prior.
inline __m128i matchBytes(__m128i bytes, uint8_t other)
{
    const __m128i o = _mm_set1_epi8(char(other)), n = _mm_set1_epi8('N');
    // The last comparison is the same in every byte: when other is itself N, all lanes become
    // matches whatever the bytes hold.
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, o), _mm_cmpeq_epi8(bytes, n)),
                        _mm_cmpeq_epi8(o, n));
}

// Lane operations that the engine templates are instantiated with. The emit functions choose one
// prior per lane by comparing W consecutive bases with a single base of the other sequence.
struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int W = 8;
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
    static V pick(uint64_t w, uint8_t other, V match, V mismatch)
    {
        const __m128i eq = matchBytes(_mm_cvtsi64_si128(static_cast<long long>(w)), other);
        // Sign extension turns a 0xFF byte into a 32-bit lane of all ones. Widening into 256-bit
        // integers needs AVX2, so each half is widened in a 128-bit register, the shift by 4
        // bringing bases 4 to 7 down, and the halves are joined afterwards.
        const __m128i lo = _mm_cvtepi8_epi32(eq), hi = _mm_cvtepi8_epi32(_mm_srli_si128(eq, 4));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        // The blend looks only at the top bit of each lane, which the sign extension has set
        // exactly for the matching bases.
        return _mm256_blendv_ps(mismatch, match, _mm256_castsi256_ps(m));
    }
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint64_t w;
        // Copying allows an unaligned b, but all 8 bytes from b must be readable, even where fewer
        // bases remain.
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint64_t w;
        std::memcpy(&w, b, sizeof w);
        // Swapping the bytes puts b[7] in lane 0 and b[0] in lane 7, for a sequence that runs
        // against the lane order.
        return pick(__builtin_bswap64(w), other, match, mismatch);
    }
};

struct AvxDouble {
    using T = double;
    using V = __m256d;
    static constexpr int W = 4;
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static void prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
    static V pick(uint32_t w, uint8_t other, V match, V mismatch)
    {
        const __m128i eq = matchBytes(_mm_cvtsi32_si128(int(w)), other);
        // Here a byte grows to 64 bits and each half holds two lanes, hence the shift by 2 bytes
        // instead of 4.
        const __m128i lo = _mm_cvtepi8_epi64(eq), hi = _mm_cvtepi8_epi64(_mm_srli_si128(eq, 2));
        const __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        return _mm256_blendv_pd(mismatch, match, _mm256_castsi256_pd(m));
    }
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(__builtin_bswap32(w), other, match, mismatch);
    }
};

}  // namespace

namespace phmm_internal {

// Each call allocates a new engine, which the caller has to delete.
PairHMM::Engine* newEngineRHAVXf() { return new phmm_simd::VecRH<AvxFloat>(); }
PairHMM::Engine* newEngineRHAVXd() { return new phmm_simd::VecRH<AvxDouble>(); }
PairHMM::Engine* newEngineHRAVXf() { return new phmm_simd::VecHR<AvxFloat>(); }
PairHMM::Engine* newEngineHRAVXd() { return new phmm_simd::VecHR<AvxDouble>(); }

}  // namespace phmm_internal
