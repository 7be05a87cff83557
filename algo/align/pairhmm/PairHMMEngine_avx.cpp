// AVX pair-HMM engines: 256-bit lanes, 8 floats or 4 doubles. First AVX
// generation only: no fused multiply-add, byte work in 128-bit registers.

#include "algo/align/pairhmm/pairhmm_simd_internal.h"

#include <immintrin.h>

#include <cstring>

namespace {

// Lane operations on eight floats, used to instantiate VecRH and VecHR at the end of the file. The
// unnamed namespace gives those instantiations internal linkage, so they cannot replace code built
// for another instruction set.
struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int W = 8;
    // load and store accept addresses without 32-byte alignment.
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // Reads eight separate elements, a[0] into the lowest lane, so the result equals load(a).
    // Narrow reads can be forwarded from recent narrow stores, which one wide load spanning them
    // generally cannot.
    static V gather(const T* a)
    {
        return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    // Writes lane k to a[k]. Each shuffle brings the wanted lane down to position 0, the only one
    // _mm_cvtss_f32 reads.
    static void scatter(T* a, V v)
    {
        const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
        a[0] = _mm_cvtss_f32(lo);
        a[1] = _mm_cvtss_f32(_mm_movehdup_ps(lo));
        a[2] = _mm_cvtss_f32(_mm_movehl_ps(lo, lo));
        a[3] = _mm_cvtss_f32(_mm_shuffle_ps(lo, lo, 3));
        a[4] = _mm_cvtss_f32(hi);
        a[5] = _mm_cvtss_f32(_mm_movehdup_ps(hi));
        a[6] = _mm_cvtss_f32(_mm_movehl_ps(hi, hi));
        a[7] = _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, 3));
    }
    static void prefetch(const void* p)
    {
        _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
    }
    // Lane k follows byte k of w, lowest byte first. Sign extension turns a 0xFF byte into 32 one
    // bits and a 0 byte into 32 zero bits, so the and/andnot pair keeps exactly one of the two
    // values.
    static V pick(uint64_t w, uint8_t other, V match, V mismatch)
    {
        const __m128i eq = matchBytes(_mm_cvtsi64_si128(static_cast<long long>(w)), other);
        // The widening reads only the low four bytes, so the shift brings bytes 4 to 7 down for
        // the upper half.
        const __m128i lo = _mm_cvtepi8_epi32(eq), hi = _mm_cvtepi8_epi32(_mm_srli_si128(eq, 4));
        __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        opaque(m);
        const V mask = _mm256_castsi256_ps(m);
        return _mm256_or_ps(_mm256_and_ps(mask, match), _mm256_andnot_ps(mask, mismatch));
    }
    // Eight bytes must be readable at b; memcpy permits any alignment.
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint64_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    // b is still the lowest address. The byte swap pairs lane 0 with b[7] and lane 7 with b[0].
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint64_t w;
        std::memcpy(&w, b, sizeof w);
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
    static V gather(const T* a) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
    static void scatter(T* a, V v)
    {
        const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
        a[0] = _mm_cvtsd_f64(lo);
        a[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        a[2] = _mm_cvtsd_f64(hi);
        a[3] = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    }
    static void prefetch(const void* p)
    {
        _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
    }
    // Four bytes select four lanes; each mask byte is sign-extended to 64 bits. The second half
    // starts at byte 2 because each widening consumes two bytes.
    static V pick(uint32_t w, uint8_t other, V match, V mismatch)
    {
        const __m128i eq = matchBytes(_mm_cvtsi32_si128(int(w)), other);
        const __m128i lo = _mm_cvtepi8_epi64(eq), hi = _mm_cvtepi8_epi64(_mm_srli_si128(eq, 2));
        __m256i m = _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
        opaque(m);
        const V mask = _mm256_castsi256_pd(m);
        return _mm256_or_pd(_mm256_and_pd(mask, match), _mm256_andnot_pd(mask, mismatch));
    }
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    // Reads b[0] to b[3], with b[3] deciding lane 0.
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(__builtin_bswap32(w), other, match, mismatch);
    }
};

}  // namespace

namespace phmm_internal {

// Each factory returns a new engine that the caller owns; the virtual destructor allows deletion
// through the base pointer.
PairHMM::Engine* newEngineRHAVXf() { return new phmm_simd::VecRH<AvxFloat>(); }
PairHMM::Engine* newEngineRHAVXd() { return new phmm_simd::VecRH<AvxDouble>(); }
PairHMM::Engine* newEngineHRAVXf() { return new phmm_simd::VecHR<AvxFloat>(); }
PairHMM::Engine* newEngineHRAVXd() { return new phmm_simd::VecHR<AvxDouble>(); }

}  // namespace phmm_internal
