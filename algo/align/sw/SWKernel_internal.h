#pragma once

// Shared between the scalar row-by-row engines and the SIMD translation
// units. Everything here has internal linkage (anonymous namespace) or is a
// plain declaration, so no inline function compiled with SSE4.1 flags can be
// picked by the linker for baseline code.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace SMITHWATERMAN {
namespace detail {

// Traceback byte: bits 0-1 the operation that gave the cell its score
// (0 M, 1 I, 2 D), bit 2 set when the insertion gap of the next cell along
// the alternate was opened from this cell, bit 3 the same for the deletion
// gap along the reference, bit 4 the local-alignment stop.
enum : uint8_t { kOpM = 0, kOpI = 1, kOpD = 2, kOpenI = 4, kOpenD = 8, kStop = 16 };

// One fill of the row-by-row recurrence. Outer rows, inner columns: RA has
// the reference outer, AR the alternate.
struct FillJob {
    const uint8_t* outer = nullptr;
    int32_t L = 0;                       // outer length
    int32_t K = 0;                       // inner length
    const uint8_t* outerIndex = nullptr; // byte -> profile row
    const void* profile = nullptr;       // int32 rows of K (scalar), int16 rows of whole blocks (SIMD)
    int32_t open = 0, extend = 0, strategy = 0;
    bool ar = false;
    void* work = nullptr;      // score rows (see the fill functions for the layout)
    int32_t* lastRow = nullptr;// K absolute scores of the last outer row (SIMD only)
    uint8_t* trace = nullptr;  // L rows of K codes (the SIMD fill writes up to 8 bytes past the end);
                               // the 16-lane fill: L rows of bit planes, 64-byte aligned
    int32_t score = 0, p1 = 0, p2 = 0; // end cell, reference/alternate bases
    // Stitched forward rows (AR only, SIMD only): when set, the fill resumes
    // from node row rowStart of these absolute rows (K + 1 columns each),
    // computes outer rows rowStart..L-1, stores each node row's scores and
    // vertical-gap values back, and skips the end search.
    int32_t* rowsH = nullptr;
    int32_t* rowsV = nullptr;
    int32_t rowStart = 0;
    // With rowsH: the stitched backward rows instead, on both sequences
    // reversed: rowsV holds the vertical gap without its opening penalty and
    // the codes are the seven tie flags of the backward search.
    bool backward = false;
};

// Backward tie flags, each set when that choice reaches the cell's maximum.
enum : uint8_t {
    kBDiag = 1,   // the diagonal
    kBVert = 2,   // the vertical gap (insertion)
    kBHoriz = 4,  // the horizontal gap (deletion)
    kBVClose = 8, // in a vertical gap here, closing it is optimal
    kBVCont = 16, // ... continuing it is optimal
    kBHClose = 32,
    kBHCont = 64,
};

void fillScalar(FillJob& job);
void fillSSE2(FillJob& job);
void fillSSE41(FillJob& job);
// 16 lanes (AVX2) and 32 lanes (AVX-512BW); the plain fill only (no
// stitched rows).
void fillAVX2(FillJob& job);
void fillAVX512(FillJob& job);

namespace {

// Traceback bit planes of the 16-lane fill, instead of a byte per cell: per
// outer row, per block of 16 inner cells, two 32-bit words (three under
// local alignment). Word 0 holds op I and op D, word 1 the I and D gap
// openings, word 2 the stop bit. Lane j of the first of a word's two masks
// is bit (j & 7) | (j & 8) << 1, of the second that bit plus 8.
constexpr int32_t planeWordsPerBlock(bool local) { return local ? 3 : 2; }
constexpr int32_t kPlaneLanes = 16;

inline uint8_t planeCode(const uint32_t* rowPlanes, int32_t words, int32_t col)
{
    const uint32_t* w = rowPlanes + size_t(col / kPlaneLanes) * size_t(words);
    const int32_t lane = col % kPlaneLanes;
    const int32_t bit = (lane & 7) | (lane & 8) << 1;
    uint32_t code = ((w[0] >> bit) & 1) * kOpI | ((w[0] >> (bit + 8)) & 1) * kOpD;
    code |= ((w[1] >> bit) & 1) * kOpenI | ((w[1] >> (bit + 8)) & 1) * kOpenD;
    if (words > 2) code |= ((w[2] >> bit) & 1) * kStop;
    return uint8_t(code);
}

inline int32_t borderScore(int32_t strategy, int32_t open, int32_t extend, int32_t k)
{
    return ((strategy == 1 || strategy == 2) && k > 0) ? open + (k - 1) * extend : 0;
}

inline int32_t absDiff(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// The end-cell rules, in reference-engine coordinates (p1 reference bases,
// p2 alternate bases). Fed with absolute scores as rows finish.
struct EndSearch {
    int32_t strategy, n, m;
    bool ar;
    int32_t best, bp1, bp2;          // strategy 4, or the last-column best
    int32_t rowBest, rowP2;          // AR: last-row best of strategies 0 and 3

    EndSearch(int32_t strat, bool isAr, int32_t refLen, int32_t altLen, int32_t open, int32_t extend)
        : strategy(strat), n(refLen), m(altLen), ar(isAr), best(0), bp1(0), bp2(0), rowBest(0), rowP2(0)
    {
        if (strategy == 0 || strategy == 2 || strategy == 3) {
            // Cell (0, m) with its border score opens the last-column search.
            best = borderScore(strategy, open, extend, m);
            bp1 = 0;
            bp2 = m;
        }
    }

    // Strategy 4: cell (outer r, inner j) of the row being scanned.
    inline void local(int32_t r, int32_t j, int32_t v)
    {
        if (v < best) return;
        int32_t p1 = ar ? j + 1 : r + 1;
        int32_t p2 = ar ? r + 1 : j + 1;
        if (v > best) {
            best = v; bp1 = p1; bp2 = p2;
            return;
        }
        int32_t d = absDiff(p1, p2), bd = absDiff(bp1, bp2);
        // AR meets cells alternate-major; the extra rule keeps the cell the
        // reference-major scan would have kept.
        if (d < bd || (ar && d == bd && p1 < bp1)) {
            bp1 = p1; bp2 = p2;
        }
    }

    // Strategies 0, 2, 3 after outer row r, v the score at the last inner column.
    inline void rowDone(int32_t r, int32_t v)
    {
        if (!ar) {
            if (v >= best) { best = v; bp1 = r + 1; bp2 = m; }
        } else if (strategy != 2) {
            int32_t p2 = r + 1;
            if (v > rowBest || (v == rowBest && absDiff(n, p2) < absDiff(n, rowP2))) {
                rowBest = v; rowP2 = p2;
            }
        }
    }

    // After the fill: last outer row's K absolute scores.
    inline void finish(const int32_t* last, int32_t K)
    {
        if (strategy == 1) {
            best = last[K - 1]; bp1 = n; bp2 = m;
            return;
        }
        if (strategy == 4) return;
        if (!ar) {
            if (strategy == 2) return;
            for (int32_t j = 0; j < K; ++j) {
                int32_t v = last[j];
                if (v > best || (v == best && absDiff(n, j + 1) < absDiff(bp1, bp2))) {
                    best = v; bp1 = n; bp2 = j + 1;
                }
            }
            return;
        }
        // AR: the last row holds the last-column cells (p1, m).
        for (int32_t j = 0; j < K; ++j)
            if (last[j] >= best) { best = last[j]; bp1 = j + 1; bp2 = m; }
        if (strategy == 2) return;
        if (rowBest > best || (rowBest == best && absDiff(n, rowP2) < absDiff(bp1, bp2))) {
            best = rowBest; bp1 = n; bp2 = rowP2;
        }
    }
};

// The score rows of a vector fill before its first outer row: the border
// scores, 16-bit on each block's base; base[blocks] repeats the last base.
inline void initVectorRows(int32_t strategy, int32_t open, int32_t ext, int32_t blocks, int32_t lanes, int16_t* Hs,
                           int16_t* Fs, int32_t* base)
{
    const bool penalised = strategy == 1 || strategy == 2;
    for (int32_t b = 0; b < blocks; ++b) {
        base[b] = penalised ? open + lanes * b * ext : 0;
        for (int32_t k = 0; k < lanes; ++k) {
            Hs[lanes * b + k] = int16_t(penalised ? k * ext : 0);
            Fs[lanes * b + k] = int16_t(Hs[lanes * b + k] + open);
        }
    }
    base[blocks] = base[blocks - 1];
}

// Calls run(ar, local) with the job's shape as std::bool_constant values,
// for fills compiled once per shape.
template <typename Run>
inline void byShape(const FillJob& job, Run run)
{
    const bool local = job.strategy == 4;
    if (job.ar)
        local ? run(std::true_type{}, std::true_type{}) : run(std::true_type{}, std::false_type{});
    else
        local ? run(std::false_type{}, std::true_type{}) : run(std::false_type{}, std::false_type{});
}

// After the last row of a vector fill (16-bit lanes on block bases): the
// last row's absolute scores, then the end cell.
inline void finishVectorFill(FillJob& job, EndSearch& end, const int32_t* base, const int16_t* Hs, int32_t lanes)
{
    for (int32_t j = 0; j < job.K; ++j) job.lastRow[j] = base[j / lanes] + Hs[j];
    end.finish(job.lastRow, job.K);
    job.score = end.best;
    job.p1 = end.bp1;
    job.p2 = end.bp2;
}

} // namespace
} // namespace detail
} // namespace SMITHWATERMAN
