#pragma once

// The row-by-row fill eight cells at a time, included by one translation
// unit per instruction set. Lanes of one block hold eight consecutive inner
// positions as 16-bit values relative to the block's 32-bit base, which is
// moved to the block's first cell after every row so values stay small.
// Everything has internal linkage: each including unit gets its own copy.

#include "algo/align/sw/SWKernel_internal.h"

#include <emmintrin.h>
#include <tmmintrin.h>

namespace SMITHWATERMAN {
namespace detail {
namespace {

inline int16_t sat16(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Shifts the lanes up by one; lane 0 takes lane 7 of fill (a broadcast
// carry). kAlignr uses the byte-align instruction, otherwise a byte shift and
// a masked or.
template <bool kAlignr>
inline __m128i shiftIn(__m128i v, __m128i fill, __m128i lane0)
{
    if constexpr (kAlignr) {
        (void)lane0;
        return _mm_alignr_epi8(v, fill, 14);
    } else {
        return _mm_or_si128(_mm_slli_si128(v, 2), _mm_and_si128(fill, lane0));
    }
}

// Shifts the lanes up by k (1, 2 or 4); the lanes shifted in take the
// lowest value, so they never win a maximum.
template <bool kAlignr, int k>
inline __m128i shiftUpLow(__m128i v, __m128i lowest, __m128i lowMask)
{
    if constexpr (kAlignr) {
        (void)lowMask;
        return _mm_alignr_epi8(v, lowest, 16 - 2 * k);
    } else {
        (void)lowest;
        return _mm_or_si128(_mm_slli_si128(v, 2 * k), lowMask);
    }
}

// Lanes plus the block base as 32-bit values; count < 8 for a partial block.
inline void storeAbsolute(int32_t* dst, __m128i v, int32_t B, int32_t count)
{
    const __m128i bv = _mm_set1_epi32(B);
    const __m128i lo = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16), bv);
    const __m128i hi = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16), bv);
    if (count == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), hi);
        return;
    }
    alignas(16) int32_t t[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(t + 4), hi);
    for (int32_t k = 0; k < count; ++k) dst[k] = t[k];
}

inline __m128i broadcastTop(__m128i v)
{
    return _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
}

template <bool kAlignr>
void fillVector(FillJob& job)
{
    const int32_t K = job.K, L = job.L, open = job.open, ext = job.extend, strategy = job.strategy;
    const int32_t blocks = (K + 7) / 8, stride = blocks * 8;
    const bool clamp = strategy == 4;
    int16_t* Hs = static_cast<int16_t*>(job.work);
    int16_t* Fs = Hs + stride;
    int32_t* base = reinterpret_cast<int32_t*>(Fs + stride);
    const int16_t* profile = static_cast<const int16_t*>(job.profile);

    const bool rows = job.rowsH != nullptr;
    const size_t W = size_t(K) + 1;
    if (rows) {
        // Resume from a stored node row: its scores, and the vertical gaps
        // entering the next row, relative to each block's first cell.
        const int32_t* h = job.rowsH + size_t(job.rowStart) * W + 1;
        const int32_t* v = job.rowsV + size_t(job.rowStart) * W + 1;
        for (int32_t b = 0; b < blocks; ++b) {
            base[b] = h[8 * b];
            for (int32_t k = 0; k < 8; ++k) {
                const int32_t j = 8 * b + k;
                if (j < K) {
                    const int32_t up = h[j] + open, cont = v[j] + ext;
                    const int32_t gap = job.backward ? v[j] + open : (up > cont ? up : cont);
                    Hs[j] = sat16(h[j] - base[b]);
                    Fs[j] = sat16(gap - base[b]);
                } else {
                    Hs[j] = 0;
                    Fs[j] = int16_t(open);
                }
            }
        }
        base[blocks] = base[blocks - 1];
    } else {
        initVectorRows(strategy, open, ext, blocks, 8, Hs, Fs, base);
    }

    EndSearch end(strategy, job.ar, job.ar ? K : L, job.ar ? L : K, open, ext);
    const __m128i vOpen = _mm_set1_epi16(int16_t(open));
    const __m128i vExt = _mm_set1_epi16(int16_t(ext));
    const __m128i vExt2 = _mm_set1_epi16(int16_t(2 * ext));
    const __m128i vExt4 = _mm_set1_epi16(int16_t(4 * ext));
    // Lane k: the gap entering the block extended k + 1 times.
    const __m128i vLaneExt = _mm_setr_epi16(int16_t(ext), int16_t(2 * ext), int16_t(3 * ext), int16_t(4 * ext),
                                            int16_t(5 * ext), int16_t(6 * ext), int16_t(7 * ext), int16_t(8 * ext));
    const __m128i one = _mm_set1_epi16(kOpI), two = _mm_set1_epi16(kOpD), stopBit = _mm_set1_epi16(kStop);
    // The vertical gap runs along the outer sequence: D in RA, I in AR.
    const __m128i openVBit = _mm_set1_epi16(job.ar ? kOpenI : kOpenD);
    const __m128i openHBit = _mm_set1_epi16(job.ar ? kOpenD : kOpenI);
    const int32_t lastBlock = (K - 1) / 8, lastLane = (K - 1) % 8;

    const __m128i lowest = _mm_set1_epi16(-32768);
    const __m128i lane0 = _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0);
    const __m128i low1 = _mm_setr_epi16(-32768, 0, 0, 0, 0, 0, 0, 0);
    const __m128i low2 = _mm_setr_epi16(-32768, -32768, 0, 0, 0, 0, 0, 0);
    const __m128i low4 = _mm_setr_epi16(-32768, -32768, -32768, -32768, 0, 0, 0, 0);

    for (int32_t r = rows ? job.rowStart : 0; r < L; ++r) {
        const int16_t* prof = profile + size_t(job.outerIndex[job.outer[r]]) * stride;
        uint8_t* codes = job.trace + size_t(r) * K;
        // The diagonal and the horizontal gap entering lane 0, broadcast and
        // relative to the current block's base; carried in vectors so the
        // chain from block to block stays short.
        __m128i dV = _mm_set1_epi16(sat16(borderScore(strategy, open, ext, r) - base[0]));
        __m128i eV = _mm_set1_epi16(sat16(borderScore(strategy, open, ext, r + 1) + open - base[0]));
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t B = base[b];
            const __m128i toNext = _mm_set1_epi16(sat16(B - base[b + 1]));
            __m128i* hp = reinterpret_cast<__m128i*>(Hs + 8 * b);
            __m128i* fp = reinterpret_cast<__m128i*>(Fs + 8 * b);
            const __m128i Hprev = _mm_load_si128(hp);
            const __m128i F = _mm_load_si128(fp);
            const __m128i P = _mm_load_si128(reinterpret_cast<const __m128i*>(prof + 8 * b));

            const __m128i diag = _mm_adds_epi16(shiftIn<kAlignr>(Hprev, dV, lane0), P);
            __m128i zero = _mm_setzero_si128();
            __m128i m0 = _mm_max_epi16(diag, F);
            if (clamp) {
                zero = _mm_set1_epi16(sat16(-B));
                m0 = _mm_max_epi16(m0, zero);
            }
            // Horizontal gaps by a prefix maximum over the gaps opened inside
            // the block, then the one entering it, extended.
            __m128i x = _mm_adds_epi16(m0, vOpen);
            x = _mm_max_epi16(x, _mm_adds_epi16(shiftUpLow<kAlignr, 1>(x, lowest, low1), vExt));
            x = _mm_max_epi16(x, _mm_adds_epi16(shiftUpLow<kAlignr, 2>(x, lowest, low2), vExt2));
            x = _mm_max_epi16(x, _mm_adds_epi16(shiftUpLow<kAlignr, 4>(x, lowest, low4), vExt4));
            const __m128i Eout = _mm_max_epi16(x, _mm_adds_epi16(eV, vLaneExt));
            const __m128i E = shiftIn<kAlignr>(Eout, eV, lane0);

            if (rows && job.backward) {
                // Seven tie flags, and the rows stored for the joins.
                const __m128i value = _mm_max_epi16(diag, _mm_max_epi16(F, E));
                const __m128i hv = _mm_adds_epi16(value, vOpen);
                const __m128i fe = _mm_adds_epi16(F, vExt);
                const __m128i ee = _mm_adds_epi16(E, vExt);
                const __m128i ones = _mm_set1_epi16(-1);
                const auto flag = [](__m128i mask, uint8_t bit) { return _mm_and_si128(mask, _mm_set1_epi16(bit)); };
                __m128i code = flag(_mm_cmpeq_epi16(diag, value), kBDiag);
                code = _mm_or_si128(code, flag(_mm_cmpeq_epi16(F, value), kBVert));
                code = _mm_or_si128(code, flag(_mm_xor_si128(_mm_cmpgt_epi16(_mm_max_epi16(diag, F), E), ones), kBHoriz));
                code = _mm_or_si128(code, flag(_mm_xor_si128(_mm_cmpgt_epi16(fe, hv), ones), kBVClose));
                code = _mm_or_si128(code, flag(_mm_xor_si128(_mm_cmpgt_epi16(hv, fe), ones), kBVCont));
                code = _mm_or_si128(code, flag(_mm_xor_si128(_mm_cmpgt_epi16(ee, hv), ones), kBHClose));
                code = _mm_or_si128(code, flag(_mm_xor_si128(_mm_cmpgt_epi16(hv, ee), ones), kBHCont));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + 8 * b), _mm_packs_epi16(code, code));
                const __m128i Fn = _mm_max_epi16(hv, fe);
                const int32_t count = K - 8 * b < 8 ? K - 8 * b : 8;
                storeAbsolute(job.rowsH + size_t(r + 1) * W + 1 + 8 * b, value, B, count);
                storeAbsolute(job.rowsV + size_t(r + 1) * W + 1 + 8 * b, _mm_subs_epi16(Fn, vOpen), B, count);
                const int16_t h0 = int16_t(_mm_cvtsi128_si32(value));
                const __m128i h0V = _mm_set1_epi16(h0);
                base[b] = B + h0;
                _mm_store_si128(hp, _mm_subs_epi16(value, h0V));
                _mm_store_si128(fp, _mm_subs_epi16(Fn, h0V));
                dV = _mm_adds_epi16(broadcastTop(Hprev), toNext);
                eV = _mm_adds_epi16(broadcastTop(Eout), toNext);
                continue;
            }

            const __m128i gI = job.ar ? F : E, gD = job.ar ? E : F;
            __m128i value = _mm_max_epi16(diag, _mm_max_epi16(gI, gD));
            // Diagonal wins ties; the insertion wins ties against the deletion.
            const __m128i dGtI = _mm_cmpgt_epi16(gD, gI);
            const __m128i isI = _mm_andnot_si128(dGtI, _mm_cmpgt_epi16(gI, diag));
            const __m128i isD = _mm_and_si128(dGtI, _mm_cmpgt_epi16(gD, diag));
            __m128i code = _mm_or_si128(_mm_and_si128(isI, one), _mm_and_si128(isD, two));
            if (clamp) {
                const __m128i above = _mm_cmpgt_epi16(value, zero);
                code = _mm_or_si128(code, _mm_andnot_si128(above, stopBit));
                value = _mm_max_epi16(value, zero);
            }
            const __m128i hv = _mm_adds_epi16(value, vOpen);
            const __m128i fe = _mm_adds_epi16(F, vExt);
            const __m128i Fn = _mm_max_epi16(hv, fe);
            code = _mm_or_si128(code, _mm_and_si128(_mm_cmpgt_epi16(hv, fe), openVBit));
            code = _mm_or_si128(code, _mm_and_si128(_mm_cmpgt_epi16(hv, _mm_adds_epi16(E, vExt)), openHBit));
            // Rows are written in order, so the bytes of a partial last
            // block spill into the next row before it is written.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + 8 * b), _mm_packs_epi16(code, code));

            if (clamp) {
                __m128i mx = _mm_max_epi16(value, _mm_srli_si128(value, 8));
                mx = _mm_max_epi16(mx, _mm_srli_si128(mx, 4));
                mx = _mm_max_epi16(mx, _mm_srli_si128(mx, 2));
                if (B + int16_t(_mm_cvtsi128_si32(mx)) >= end.best) {
                    alignas(16) int16_t v[8];
                    _mm_store_si128(reinterpret_cast<__m128i*>(v), value);
                    const int32_t n = K - 8 * b < 8 ? K - 8 * b : 8;
                    for (int32_t k = 0; k < n; ++k) end.local(r, 8 * b + k, B + v[k]);
                }
            }

            if (rows) {
                const int32_t count = K - 8 * b < 8 ? K - 8 * b : 8;
                storeAbsolute(job.rowsH + size_t(r + 1) * W + 1 + 8 * b, value, B, count);
                storeAbsolute(job.rowsV + size_t(r + 1) * W + 1 + 8 * b, F, B, count);
            }

            // Rebase on the block's first cell.
            const int16_t h0 = int16_t(_mm_cvtsi128_si32(value));
            const __m128i h0V = _mm_set1_epi16(h0);
            base[b] = B + h0;
            _mm_store_si128(hp, _mm_subs_epi16(value, h0V));
            _mm_store_si128(fp, _mm_subs_epi16(Fn, h0V));
            // Carries for the next block, moved onto its base.
            dV = _mm_adds_epi16(broadcastTop(Hprev), toNext);
            eV = _mm_adds_epi16(broadcastTop(Eout), toNext);
        }
        if (!rows && (strategy == 0 || strategy == 2 || strategy == 3))
            end.rowDone(r, base[lastBlock] + Hs[8 * lastBlock + lastLane]);
    }
    if (rows) return;
    finishVectorFill(job, end, base, Hs, 8);
}

} // namespace
} // namespace detail
} // namespace SMITHWATERMAN
