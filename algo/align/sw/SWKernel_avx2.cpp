// Built for AVX2 processors: the row-by-row fill 16 cells at a time. The
// same recurrence as the eight-lane fill of SWKernelSSE_internal.h: 16-bit
// lanes relative to the block's 32-bit base, horizontal gaps by a prefix
// maximum (four steps), the same tie rules and scores. The traceback goes
// out as bit planes (planeWordsPerBlock) rather than a byte per cell: half
// the memory traffic of the longest fills, and no codes to assemble. AVX2 shifts stay inside each 128-bit half, so a lane move across
// the register takes the low half into the high one first. Only the plain
// fill: the stitched rows stay with the eight-lane fill.
#include "algo/align/sw/SWKernel_internal.h"

#include <immintrin.h>

namespace SMITHWATERMAN::detail {

namespace {

constexpr int32_t kLanes = 16;

inline int16_t sat16(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Lane j takes v[j - k] for j >= k; lanes below k take the top lanes of fill
// (a broadcast value, or the lowest score). k is 1 to 8.
template <int k>
inline __m256i shiftUp(__m256i v, __m256i fill)
{
    // Low half: fill's high half; high half: v's low half.
    const __m256i carry = _mm256_permute2x128_si256(v, fill, 0x03);
    if constexpr (k == 8)
        return carry;
    else
        return _mm256_alignr_epi8(v, carry, 16 - 2 * k);
}

inline __m256i broadcastTop(__m256i v)
{
    return _mm256_permutevar8x32_epi32(_mm256_shufflehi_epi16(v, 0xFF), _mm256_set1_epi32(7));
}

// Lanes shifted up by k inside each 128-bit half; the lanes shifted in take
// the lowest score.
template <int k>
inline __m256i shiftUpInHalves(__m256i v, __m256i lowest)
{
    return _mm256_alignr_epi8(v, lowest, 16 - 2 * k);
}

// Two lane masks as one word of the traceback planes (see
// planeWordsPerBlock for the bit order).
inline uint32_t planeBits(__m256i a, __m256i b)
{
    return uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(a, b)));
}

// kAr: the alternate is the outer sequence; kClamp: local alignment.
template <bool kAr, bool kClamp>
void fill(FillJob& job)
{
    constexpr int32_t kWords = planeWordsPerBlock(kClamp);
    const int32_t K = job.K, L = job.L, open = job.open, ext = job.extend, strategy = job.strategy;
    const int32_t blocks = (K + kLanes - 1) / kLanes, stride = blocks * kLanes;
    int16_t* Hs = static_cast<int16_t*>(job.work);
    int16_t* Fs = Hs + stride;
    int32_t* base = reinterpret_cast<int32_t*>(Fs + stride);
    const int16_t* profile = static_cast<const int16_t*>(job.profile);

    initVectorRows(strategy, open, ext, blocks, kLanes, Hs, Fs, base);
    // step[b]: block b's base less block b + 1's, as the carries need it;
    // made from the bases of the row before.
    int16_t* step = reinterpret_cast<int16_t*>(base + blocks + 1);
    const auto steps = [&] {
        for (int32_t b = 0; b < blocks; ++b) step[b] = sat16(base[b] - base[b + 1]);
    };
    steps();

    EndSearch end(strategy, job.ar, kAr ? K : L, kAr ? L : K, open, ext);
    const __m256i vOpen = _mm256_set1_epi16(int16_t(open));
    const __m256i ext1 = _mm256_set1_epi16(int16_t(ext)), ext2 = _mm256_set1_epi16(int16_t(2 * ext));
    const __m256i ext4 = _mm256_set1_epi16(int16_t(4 * ext));
    // The gap entering a half: lane k of the low half has it extended k + 1
    // times; the high half starts after eight extensions.
    alignas(32) int16_t halfExt[kLanes], halfIn[kLanes];
    for (int j = 0; j < kLanes; ++j) {
        halfExt[j] = int16_t((j % 8 + 1) * ext);
        halfIn[j] = int16_t(j < 8 ? 0 : 8 * ext);
    }
    const __m256i vHalfExt = _mm256_load_si256(reinterpret_cast<const __m256i*>(halfExt));
    const __m256i vHalfIn = _mm256_load_si256(reinterpret_cast<const __m256i*>(halfIn));
    const __m256i lowest = _mm256_set1_epi16(-32768);
    const int32_t lastBlock = (K - 1) / kLanes, lastLane = (K - 1) % kLanes;

    for (int32_t r = 0; r < L; ++r) {
        const int16_t* prof = profile + size_t(job.outerIndex[job.outer[r]]) * stride;
        uint32_t* rowPlanes = reinterpret_cast<uint32_t*>(job.trace) + size_t(r) * blocks * kWords;
        __m256i dV = _mm256_set1_epi16(sat16(borderScore(strategy, open, ext, r) - base[0]));
        __m256i eV = _mm256_set1_epi16(sat16(borderScore(strategy, open, ext, r + 1) + open - base[0]));
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t B = base[b];
            const __m256i toNext = _mm256_set1_epi16(step[b]);
            __m256i* hp = reinterpret_cast<__m256i*>(Hs + kLanes * b);
            __m256i* fp = reinterpret_cast<__m256i*>(Fs + kLanes * b);
            const __m256i Hprev = _mm256_load_si256(hp);
            const __m256i F = _mm256_load_si256(fp);
            const __m256i P = _mm256_load_si256(reinterpret_cast<const __m256i*>(prof + kLanes * b));

            const __m256i diag = _mm256_adds_epi16(shiftUp<1>(Hprev, dV), P);
            __m256i zero = _mm256_setzero_si256();
            __m256i m0 = _mm256_max_epi16(diag, F);
            if constexpr (kClamp) {
                zero = _mm256_set1_epi16(sat16(-B));
                m0 = _mm256_max_epi16(m0, zero);
            }
            // Horizontal gaps by a prefix maximum over the gaps opened inside
            // the block, then the one entering it, extended.
            // The scan runs inside each half; the high half then takes the
            // low half's last gap, and each half the gap entering it.
            __m256i x = _mm256_adds_epi16(m0, vOpen);
            x = _mm256_max_epi16(x, _mm256_adds_epi16(shiftUpInHalves<1>(x, lowest), ext1));
            x = _mm256_max_epi16(x, _mm256_adds_epi16(shiftUpInHalves<2>(x, lowest), ext2));
            x = _mm256_max_epi16(x, _mm256_adds_epi16(shiftUpInHalves<4>(x, lowest), ext4));
            const __m256i last = _mm256_shuffle_epi32(_mm256_shufflehi_epi16(x, 0xFF), 0xFF);
            const __m256i into = _mm256_max_epi16(_mm256_adds_epi16(eV, vHalfIn), _mm256_permute2x128_si256(last, lowest, 0x02));
            const __m256i Eout = _mm256_max_epi16(x, _mm256_adds_epi16(into, vHalfExt));
            const __m256i E = shiftUp<1>(Eout, eV);

            const __m256i gI = kAr ? F : E, gD = kAr ? E : F;
            // The cell's score: the diagonal and vertical maximum, then the
            // horizontal gap.
            __m256i value = _mm256_max_epi16(m0, E);
            // Diagonal wins ties; the insertion wins ties against the deletion.
            const __m256i dGtI = _mm256_cmpgt_epi16(gD, gI);
            const __m256i isI = _mm256_andnot_si256(dGtI, _mm256_cmpgt_epi16(gI, diag));
            const __m256i isD = _mm256_and_si256(dGtI, _mm256_cmpgt_epi16(gD, diag));
            uint32_t* planes = rowPlanes + size_t(b) * kWords;
            // m0 holds the local floor, so the cell stops where the
            // floor is its score.
            if constexpr (kClamp) planes[2] = planeBits(_mm256_cmpeq_epi16(value, zero), zero);
            const __m256i hv = _mm256_adds_epi16(value, vOpen);
            const __m256i fe = _mm256_adds_epi16(F, ext1);
            const __m256i Fn = _mm256_max_epi16(hv, fe);
            const __m256i openV = _mm256_cmpgt_epi16(hv, fe);
            const __m256i openH = _mm256_cmpgt_epi16(hv, _mm256_adds_epi16(E, ext1));
            planes[0] = planeBits(isI, isD);
            planes[1] = kAr ? planeBits(openV, openH) : planeBits(openH, openV);

            if constexpr (kClamp) {
                const __m256i reach = _mm256_cmpgt_epi16(value, _mm256_set1_epi16(sat16(end.best - B - 1)));
                if (!_mm256_testz_si256(reach, reach)) {
                    alignas(32) int16_t v[kLanes];
                    _mm256_store_si256(reinterpret_cast<__m256i*>(v), value);
                    const int32_t n = K - kLanes * b < kLanes ? K - kLanes * b : kLanes;
                    for (int32_t k = 0; k < n; ++k) end.local(r, kLanes * b + k, B + v[k]);
                }
            }

            // Rebase on the block's first cell.
            const int16_t h0 = int16_t(_mm256_extract_epi16(value, 0));
            const __m256i h0V = _mm256_set1_epi16(h0);
            base[b] = B + h0;
            _mm256_store_si256(hp, _mm256_subs_epi16(value, h0V));
            _mm256_store_si256(fp, _mm256_subs_epi16(Fn, h0V));
            // Carries for the next block, moved onto its base.
            // Only the top lane of dV is read (shiftUp takes it).
            dV = _mm256_adds_epi16(Hprev, toNext);
            eV = _mm256_adds_epi16(broadcastTop(Eout), toNext);
        }
        if (strategy == 0 || strategy == 2 || strategy == 3)
            end.rowDone(r, base[lastBlock] + Hs[kLanes * lastBlock + lastLane]);
        steps();
    }
    finishVectorFill(job, end, base, Hs, kLanes);
}

} // namespace

void fillAVX2(FillJob& job)
{
    byShape(job, [&](auto ar, auto local) { fill<decltype(ar)::value, decltype(local)::value>(job); });
}

} // namespace SMITHWATERMAN::detail
