// SSE4.1 pair-HMM engines: 128-bit lanes, 4 floats or 2 doubles.

#include "algo/align/pairhmm/pairhmm_simd_internal.h"

#include <smmintrin.h>

#include <cstring>

namespace {

// Four-float counterpart of the lane operations VecRH and VecHR need. Internal linkage keeps the
// templates instantiated with it local to this file.
struct SseFloat {
    using T = float;
    using V = __m128;
    static constexpr int W = 4;
    // Unaligned forms, so p needs only the alignment of a float.
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V gather(const T* a) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
    // _mm_cvtss_f32 reads lane 0 only, so lanes 1 to 3 are first moved there, then stored one at a
    // time.
    static void scatter(T* a, V v)
    {
        a[0] = _mm_cvtss_f32(v);
        a[1] = _mm_cvtss_f32(_mm_movehdup_ps(v));
        a[2] = _mm_cvtss_f32(_mm_movehl_ps(v, v));
        a[3] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 3));
    }
    // A hint only: it changes no data and does not fault on an unmapped address.
    static void prefetch(const void* p)
    {
        _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
    }
    // The four bytes of w fill one register when widened, so no split into halves is needed. A
    // 0xFF byte becomes an all-ones lane that takes match; a 0 byte takes mismatch.
    static V pick(uint32_t w, uint8_t other, V match, V mismatch)
    {
        __m128i m = _mm_cvtepi8_epi32(matchBytes(_mm_cvtsi32_si128(int(w)), other));
        opaque(m);
        const V mask = _mm_castsi128_ps(m);
        return _mm_or_ps(_mm_and_ps(mask, match), _mm_andnot_ps(mask, mismatch));
    }
    // Reads exactly four bytes, b[0] for lane 0, at any alignment.
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    // Same four bytes as emit in opposite lane order: lane 0 takes b[3], lane 3 takes b[0].
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint32_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(__builtin_bswap32(w), other, match, mismatch);
    }
};

// Two-double version with the same interface; the byte loads shrink to 16 bits to match W.
struct SseDouble {
    using T = double;
    using V = __m128d;
    static constexpr int W = 2;
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V gather(const T* a) { return _mm_setr_pd(a[0], a[1]); }
    // unpackhi copies the upper double into lane 0, where the scalar extract can reach it.
    static void scatter(T* a, V v)
    {
        a[0] = _mm_cvtsd_f64(v);
        a[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    }
    static void prefetch(const void* p)
    {
        _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
    }
    // Only the two low mask bytes are widened, each to 64 bits; whatever the bytes above them hold
    // is ignored.
    static V pick(uint16_t w, uint8_t other, V match, V mismatch)
    {
        __m128i m = _mm_cvtepi8_epi64(matchBytes(_mm_cvtsi32_si128(w), other));
        opaque(m);
        const V mask = _mm_castsi128_pd(m);
        return _mm_or_pd(_mm_and_pd(mask, match), _mm_andnot_pd(mask, mismatch));
    }
    static V emit(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint16_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(w, other, match, mismatch);
    }
    // Swapping the two bytes gives lane 0 b[1] and lane 1 b[0].
    static V emitRev(const uint8_t* b, uint8_t other, V match, V mismatch)
    {
        uint16_t w;
        std::memcpy(&w, b, sizeof w);
        return pick(__builtin_bswap16(w), other, match, mismatch);
    }
};

}  // namespace

namespace phmm_internal {

// The caller receives ownership of a newly allocated engine.
PairHMM::Engine* newEngineRHSSEf() { return new phmm_simd::VecRH<SseFloat>(); }
PairHMM::Engine* newEngineRHSSEd() { return new phmm_simd::VecRH<SseDouble>(); }
PairHMM::Engine* newEngineHRSSEf() { return new phmm_simd::VecHR<SseFloat>(); }
PairHMM::Engine* newEngineHRSSEd() { return new phmm_simd::VecHR<SseDouble>(); }

}  // namespace phmm_internal
