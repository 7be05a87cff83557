// Built for AVX-512BW processors: the row-by-row fill 32 cells at a time.
// It is the eight-lane fill of SWKernelSSE_internal.h with wider blocks:
// 16-bit lanes relative to the block's 32-bit base, horizontal gaps by a
// prefix maximum (five steps), the same tie rules, so it writes the same
// codes and scores. Lane moves across the register go through word
// permutes; comparisons give masks. Only the plain fill: the stitched rows
// stay with the eight-lane fill.
#include "algo/align/sw/SWKernel_internal.h"

#include <immintrin.h>

namespace SMITHWATERMAN::detail {

namespace {

constexpr int32_t kLanes = 32;

// Clamps instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536 and turn a
// high score into a low one.
inline int16_t sat16(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Lane j takes v[j - k] for j >= k; the lanes below k keep fill.
inline __m512i shiftUp(__m512i v, __m512i fill, __m512i idx, __mmask32 keep)
{
    // Lanes below k keep fill's own lane at the same position, not its top lanes, so fill has to
    // hold one value in all lanes.
    return _mm512_mask_permutexvar_epi16(fill, keep, idx, v);
}

inline __m512i laneIndexMinus(int k)
{
    alignas(64) int16_t t[kLanes];
    // The 0 below k is a placeholder; the matching lanesFrom mask stops those lanes from being
    // read.
    for (int j = 0; j < kLanes; ++j) t[j] = int16_t(j >= k ? j - k : 0);
    return _mm512_load_si512(t);
}

// Needs k below 32, since a full-width shift is undefined; k = 1 gives 0xFFFFFFFE.
inline __mmask32 lanesFrom(int k) { return __mmask32(0xFFFFFFFFu << k); }

// kAr: the alternate is the outer sequence; kClamp: local alignment.
template <bool kAr, bool kClamp>
void fill(FillJob& job)
{
    const int32_t K = job.K, L = job.L, open = job.open, ext = job.extend, strategy = job.strategy;
    const int32_t blocks = (K + kLanes - 1) / kLanes, stride = blocks * kLanes;
    constexpr bool clamp = kClamp;
    // One work buffer holds the scores, the vertical gaps and then blocks + 1 bases. The loads and
    // stores below are aligned ones, so it must start on a 64-byte boundary, as must the profile.
    int16_t* Hs = static_cast<int16_t*>(job.work);
    int16_t* Fs = Hs + stride;
    int32_t* base = reinterpret_cast<int32_t*>(Fs + stride);
    const int16_t* profile = static_cast<const int16_t*>(job.profile);

    initVectorRows(strategy, open, ext, blocks, kLanes, Hs, Fs, base);

    EndSearch end(strategy, job.ar, kAr ? K : L, kAr ? L : K, open, ext);
    const __m512i vOpen = _mm512_set1_epi16(int16_t(open));
    const __m512i ext1 = _mm512_set1_epi16(int16_t(ext)), ext2 = _mm512_set1_epi16(int16_t(2 * ext));
    const __m512i ext4 = _mm512_set1_epi16(int16_t(4 * ext)), ext8 = _mm512_set1_epi16(int16_t(8 * ext));
    const __m512i ext16 = _mm512_set1_epi16(int16_t(16 * ext));
    alignas(64) int16_t laneExt[kLanes];
    // The cast wraps, so 32 * ext has to fit in 16 bits: ext may not go below -1024.
    for (int j = 0; j < kLanes; ++j) laneExt[j] = int16_t((j + 1) * ext);
    // Lane k: the gap entering the block extended k + 1 times.
    const __m512i vLaneExt = _mm512_load_si512(laneExt);
    const __m512i one = _mm512_set1_epi16(kOpI), two = _mm512_set1_epi16(kOpD), stopBit = _mm512_set1_epi16(kStop);
    const __m512i openVBit = _mm512_set1_epi16(kAr ? kOpenI : kOpenD);
    const __m512i openHBit = _mm512_set1_epi16(kAr ? kOpenD : kOpenI);
    const int32_t lastBlock = (K - 1) / kLanes, lastLane = (K - 1) % kLanes;
    const int32_t fullBlocks = K / kLanes;
    // For K = 70 there are two full blocks and 6 cells left, giving 0x3F. When K is a multiple of
    // 32 the mask is 0 and no block uses it.
    const __mmask32 tailMask = __mmask32((1ull << (K - fullBlocks * kLanes)) - 1);

    const __m512i lowest = _mm512_set1_epi16(-32768);
    const __m512i idx1 = laneIndexMinus(1), idx2 = laneIndexMinus(2), idx4 = laneIndexMinus(4);
    const __m512i idx8 = laneIndexMinus(8), idx16 = laneIndexMinus(16);
    const __m512i topIdx = _mm512_set1_epi16(kLanes - 1);
    const __mmask32 from1 = lanesFrom(1), from2 = lanesFrom(2), from4 = lanesFrom(4), from8 = lanesFrom(8);
    const __mmask32 from16 = lanesFrom(16);

    for (int32_t r = 0; r < L; ++r) {
        const int16_t* prof = profile + size_t(job.outerIndex[job.outer[r]]) * stride;
        uint8_t* codes = job.trace + size_t(r) * K;
        __m512i dV = _mm512_set1_epi16(sat16(borderScore(strategy, open, ext, r) - base[0]));
        __m512i eV = _mm512_set1_epi16(sat16(borderScore(strategy, open, ext, r + 1) + open - base[0]));
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t B = base[b];
            // Taken before base[b] is overwritten, while both bases still belong to the row above.
            // With bases 100 and 130 the step is -30, so a carry of 40 becomes 10, still 140 in
            // absolute terms. The last block reads the extra entry base[blocks], and its carries
            // go unused.
            const __m512i toNext = _mm512_set1_epi16(sat16(B - base[b + 1]));
            int16_t* hp = Hs + kLanes * b;
            int16_t* fp = Fs + kLanes * b;
            const __m512i Hprev = _mm512_load_si512(hp);
            const __m512i F = _mm512_load_si512(fp);
            const __m512i P = _mm512_load_si512(prof + kLanes * b);

            const __m512i diag = _mm512_adds_epi16(shiftUp(Hprev, dV, idx1, from1), P);
            __m512i zero = _mm512_setzero_si512();
            __m512i m0 = _mm512_max_epi16(diag, F);
            if constexpr (clamp) {
                // The local floor of 0 seen from this block's base: with B = 50 it is -50.
                zero = _mm512_set1_epi16(sat16(-B));
                m0 = _mm512_max_epi16(m0, zero);
            }
            // m0 leaves out the horizontal gap, which is not known yet. That loses nothing while
            // opening costs at least as much as extending, because reopening from a gap then never
            // beats continuing it. Each step doubles the reach, from 2 lanes to 32. With open -10
            // and ext -1, a score of 20 in lane 0 gives 10 there and 7 in lane 3, by way of the
            // steps of 1 and 2.
            __m512i x = _mm512_adds_epi16(m0, vOpen);
            x = _mm512_max_epi16(x, _mm512_adds_epi16(shiftUp(x, lowest, idx1, from1), ext1));
            x = _mm512_max_epi16(x, _mm512_adds_epi16(shiftUp(x, lowest, idx2, from2), ext2));
            x = _mm512_max_epi16(x, _mm512_adds_epi16(shiftUp(x, lowest, idx4, from4), ext4));
            x = _mm512_max_epi16(x, _mm512_adds_epi16(shiftUp(x, lowest, idx8, from8), ext8));
            x = _mm512_max_epi16(x, _mm512_adds_epi16(shiftUp(x, lowest, idx16, from16), ext16));
            const __m512i Eout = _mm512_max_epi16(x, _mm512_adds_epi16(eV, vLaneExt));
            // Lane j of Eout is the gap leaving cell j, so it is moved up one lane to become the
            // gap entering cell j + 1.
            const __m512i E = shiftUp(Eout, eV, idx1, from1);

            const __m512i gI = kAr ? F : E, gD = kAr ? E : F;
            __m512i value = _mm512_max_epi16(diag, _mm512_max_epi16(gI, gD));
            // Diagonal wins ties; the insertion wins ties against the deletion.
            const __mmask32 dGtI = _mm512_cmpgt_epi16_mask(gD, gI);
            // With diag 5 and both gaps 7, only isI is set; with all three equal neither mask is
            // set and the direction bits stay 0.
            const __mmask32 isI = __mmask32(~dGtI) & _mm512_cmpgt_epi16_mask(gI, diag);
            const __mmask32 isD = dGtI & _mm512_cmpgt_epi16_mask(gD, diag);
            __m512i code = _mm512_mask_mov_epi16(_mm512_maskz_mov_epi16(isI, one), isD, two);
            if constexpr (clamp) {
                // A cell scoring exactly 0 also gets the stop bit, beside any direction bits it
                // already has.
                const __mmask32 above = _mm512_cmpgt_epi16_mask(value, zero);
                code = _mm512_or_si512(code, _mm512_maskz_mov_epi16(__mmask32(~above), stopBit));
                value = _mm512_max_epi16(value, zero);
            }
            const __m512i hv = _mm512_adds_epi16(value, vOpen);
            const __m512i fe = _mm512_adds_epi16(F, ext1);
            const __m512i Fn = _mm512_max_epi16(hv, fe);
            // The open bits describe the gap leaving this cell, into the next row or column. The
            // comparison is strict, so on a tie the gap is extended rather than opened.
            const __mmask32 openV = _mm512_cmpgt_epi16_mask(hv, fe);
            const __mmask32 openH = _mm512_cmpgt_epi16_mask(hv, _mm512_adds_epi16(E, ext1));
            code = _mm512_or_si512(code, _mm512_maskz_mov_epi16(openV, openVBit));
            code = _mm512_or_si512(code, _mm512_maskz_mov_epi16(openH, openHBit));
            // The masked store of a partial block writes only the row's remaining cells, so the
            // last row does not run past L * K bytes.
            if (b < fullBlocks)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + kLanes * b), _mm512_maskz_cvtepi16_epi8(~0u, code));
            else
                _mm512_mask_cvtepi16_storeu_epi8(codes + kLanes * b, tailMask, code);

            if constexpr (clamp) {
                // A cheap filter in relative terms: with best 90 and B 60, lanes of 30 or more
                // pass. Ties pass too and are left to end.local, which gets the exact 32-bit
                // scores. The loop bound n keeps padding lanes out.
                const __mmask32 reach = _mm512_cmpge_epi16_mask(value, _mm512_set1_epi16(sat16(end.best - B)));
                if (reach) {
                    alignas(64) int16_t v[kLanes];
                    _mm512_store_si512(v, value);
                    const int32_t n = K - kLanes * b < kLanes ? K - kLanes * b : kLanes;
                    for (int32_t k = 0; k < n; ++k) end.local(r, kLanes * b + k, B + v[k]);
                }
            }

            // Rebase on the block's first cell.
            const int16_t h0 = int16_t(_mm512_cvtsi512_si32(value));
            const __m512i h0V = _mm512_set1_epi16(h0);
            // With B = 100 and lane 0 at 12, the base becomes 112 and a lane at 15 is stored as 3.
            // The vertical gaps share this base, so they must be shifted by the same amount.
            base[b] = B + h0;
            _mm512_store_si512(hp, _mm512_subs_epi16(value, h0V));
            _mm512_store_si512(fp, _mm512_subs_epi16(Fn, h0V));
            // Hprev is still the row above, although its memory was just overwritten; its top lane
            // is the next block's diagonal neighbour.
            dV = _mm512_adds_epi16(_mm512_permutexvar_epi16(topIdx, Hprev), toNext);
            eV = _mm512_adds_epi16(_mm512_permutexvar_epi16(topIdx, Eout), toNext);
        }
        // The row's last real cell, not the padded block's top lane: for K = 70 it is lane 5 of
        // block 2. Its base was already updated in this row, so the sum is the absolute score.
        if (strategy == 0 || strategy == 2 || strategy == 3)
            end.rowDone(r, base[lastBlock] + Hs[kLanes * lastBlock + lastLane]);
    }
    finishVectorFill(job, end, base, Hs, kLanes);
}

} // namespace

void fillAVX512(FillJob& job)
{
    // The two arguments serve only for their types, which turn the job's shape into template
    // parameters, so the inner loop does not test it per block.
    byShape(job, [&](auto ar, auto local) { fill<decltype(ar)::value, decltype(local)::value>(job); });
}

} // namespace SMITHWATERMAN::detail
