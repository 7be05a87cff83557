/*
 * Finds the run of consecutive values, or its complement, whose mean differs most from the rest,
 * and converts its sum of squares into a test statistic. scanBlocks stores partial sums and the
 * extremes of each block; the two searches use those extremes to bound what a block or a pair of
 * blocks can reach, and scan only lengths that may still win. The values must be centred, since an
 * arc and its complement then have opposite sums. Every search overwrites the working space it is
 * given, so nothing in it survives the next call.
 */
#include <algorithm>
#include <cmath>

#include "algo/cnv/segment/ArcStatistics_internal.h"
#include "algo/cnv/segment/Segments.h"

namespace {

// For centred values an arc of length l and sum S has between-group sum of squares S * S * n / (l
// * (n - l)). With n = 10, l = 2 and S = 4 that is 16 * 0.625 = 10, the same as 16/2 + 16/8. The
// factor is symmetric in l and n - l, and l must lie strictly between 0 and n.
inline double lengthFactor(int32_t n, int64_t l)
{
    return n / (static_cast<double>(n - l) * static_cast<double>(l));
}

// Partial sums and each block's extremes; a position moves only on a
// strictly smaller (larger) value, so the earliest one wins ties.
void scanBlocks(const double* x, int32_t n, int32_t nb, ArcWork& work)
{
    work.partial.resize(n);
    work.low.resize(nb);
    work.high.resize(nb);
    work.lowAt.resize(nb);
    work.highAt.resize(nb);
    work.blockStart.resize(nb);
    work.blockEnd.resize(nb);
    for (int32_t k = 0; k < nb; ++k) {
        // Rounded ends make blocks of nearly equal size that cover each position once: n = 10 and
        // nb = 3 give 0-2, 3-6 and 7-9.
        work.blockEnd[k] = static_cast<int32_t>(std::round((k + 1) * static_cast<double>(n) / nb) - 1);
        work.blockStart[k] = k ? work.blockEnd[k - 1] + 1 : 0;
    }
    double sum = 0;
    for (int32_t k = 0; k < nb; ++k) {
        const int32_t s = work.blockStart[k];
        const int32_t e = work.blockEnd[k];
        double lo = 0, hi = 0;
        int32_t loAt = s, hiAt = s;
        for (int32_t i = s; i <= e; ++i) {
            sum += x[i];
            work.partial[i] = sum;
            // The extremes start from the block's first sum, not from 0, because the running sum
            // carries over from earlier blocks and may stay on one side of 0.
            if (i == s) {
                lo = hi = sum;
            } else if (sum < lo) {
                lo = sum;
                loAt = i;
            } else if (sum > hi) {
                hi = sum;
                hiAt = i;
            }
        }
        work.low[k] = lo;
        work.high[k] = hi;
        work.lowAt[k] = loAt;
        work.highAt[k] = hiAt;
    }
}

// Largest |P(i + offset) - P(i)| over i in [from, to] (first wins); 0 and
// from when the range is empty.
inline double largestStep(const double* p, int32_t from, int32_t to, int32_t offset, int32_t& at)
{
    // The caller must keep to + offset inside the array; no bound is checked here.
    double v = 0;
    at = from;
    for (int32_t i = from; i <= to; ++i) {
        const double d = std::fabs(p[i + offset] - p[i]);
        if (d > v) {
            v = d;
            at = i;
        }
    }
    return v;
}

}  // namespace

double arcStatistic(double best, double ss, int32_t n, bool atEquality)
{
    // When the arc explains nearly the whole sum of squares, the residual is counted as 1 so that
    // the ratio stays finite. With n = 12 and best = 20, ss = 30 gives 20 / (10 / 10) = 20, while
    // ss = 20 gives 10 * 20 = 200.
    const bool whole = atEquality ? ss <= best + 0.0001 : ss < best + 0.0001;
    if (whole) return (n - 2) * best;
    return best / ((ss - best) / (n - 2));
}

ArcResult bestArc(const double* x, int32_t n, int32_t w, ArcWork& work)
{
    const int32_t nb = n < 50 ? 1 : static_cast<int32_t>(std::round(std::sqrt(static_cast<float>(n))));
    scanBlocks(x, n, nb, work);
    const double* p = work.partial.data();

    // The search for the extremes starts from a sum of 0 at position n - 1, which is where the
    // partial sum of centred values returns to 0.
    double m = 0, big = 0;
    int32_t a = n - 1, b = n - 1;
    for (int32_t k = 0; k < nb; ++k) {
        if (work.low[k] < m) {
            m = work.low[k];
            a = work.lowAt[k];
        }
        if (work.high[k] > big) {
            big = work.high[k];
            b = work.highAt[k];
        }
    }
    ArcResult result;
    // All partial sums are 0, as for constant values: the result is an empty arc with from equal
    // to to and best 0.
    if (big - m <= 0) {
        result.from = result.to = n - 1;
        return result;
    }
    result.from = std::min(a, b);
    result.to = std::max(a, b);
    // The arc between the overall extremes sets the first value to beat, so weak block pairs are
    // dropped before any scan.
    result.best = lengthFactor(n, result.to - result.from) * (big - m) * (big - m);

    // The arc lengths possible between a position in block k1 and one in block k2, cut to [w, n -
    // w]. With blocks 0-2, 3-6, 7-9 and w = 2, the first and last block allow 7 - 2 = 5 up to
    // min(9, 8) = 8.
    auto lengthLimits = [&](int32_t k1, int32_t k2, int32_t& lmin, int32_t& lmax) {
        lmin = k1 == k2 ? 1 : work.blockStart[k2] - work.blockEnd[k1];
        lmin = std::max(lmin, w);
        lmax = std::min(work.blockEnd[k2] - work.blockStart[k1], n - w);
    };

    work.pairs.clear();
    for (int32_t k1 = 0; k1 < nb; ++k1) {
        for (int32_t k2 = k1; k2 < nb; ++k2) {
            const double i1 = std::fabs(work.high[k1] - work.low[k2]);
            const double j1 = std::fabs(work.high[k2] - work.low[k1]);
            const double h = std::max(i1, j1);
            int32_t lmin, lmax;
            lengthLimits(k1, k2, lmin, lmax);
            // l * (n - l) is smallest at one end of a range of lengths, so the smaller end product
            // with the largest difference h bounds every arc of the pair from above.
            const double denom = std::min(static_cast<double>(n - lmin) * lmin, static_cast<double>(n - lmax) * lmax);
            const double bound = n * h * h / denom;
            if (!(bound >= result.best)) continue;
            int32_t le;
            double estimate;
            if (j1 > i1) {
                le = std::abs(work.highAt[k2] - work.lowAt[k1]);
                estimate = lengthFactor(n, le) * j1 * j1;
            } else {
                le = std::abs(work.lowAt[k2] - work.highAt[k1]);
                estimate = lengthFactor(n, le) * i1 * i1;
            }
            work.pairs.push_back({bound, estimate, k1, k2, le});
        }
    }
    // Stable, so equal estimates keep their (k, k') order whatever the sort.
    std::stable_sort(work.pairs.begin(), work.pairs.end(),
                     [](const ArcWork::Pair& l, const ArcWork::Pair& r) { return l.estimate < r.estimate; });

    // Largest estimate first, so the best rises early. The bound is tested again because the best
    // may have grown since the pair was stored.
    for (auto it = work.pairs.rbegin(); it != work.pairs.rend(); ++it) {
        if (!(it->bound >= result.best)) continue;
        const int32_t s1 = work.blockStart[it->first], e1 = work.blockEnd[it->first];
        const int32_t s2 = work.blockStart[it->second], e2 = work.blockEnd[it->second];
        int32_t lmin, lmax;
        lengthLimits(it->first, it->second, lmin, lmax);
        // Lengths between mid and n - mid are skipped: their factor is smaller than the estimate's
        // and no difference in the pair exceeds the one behind it. For length 8 of n = 10, mid is
        // 2, so only lengths up to 2 and from 8 are tried.
        const int32_t mid = std::min(it->length, n - it->length);
        auto tryLength = [&](int32_t l) {
            int32_t at;
            // The limits keep i in the first block and i + l in the second: for blocks 0-2 and 7-9
            // and l = 6, i runs from 1 to 2.
            const double v = largestStep(p, std::max(s1, s2 - l), std::min(e1, e2 - l), l, at);
            const double value = lengthFactor(n, l) * v * v;
            if (value > result.best) {
                result.best = value;
                result.from = at;
                result.to = at + l;
            }
        };
        if (2 * static_cast<int64_t>(lmin) <= n && lmin <= mid)
            for (int32_t l = lmin; l <= mid; ++l) tryLength(l);
        if (2 * static_cast<int64_t>(lmax) >= n && n - mid <= lmax)
            for (int32_t l = lmax; l >= n - mid; --l) tryLength(l);
    }
    return result;
}

double bestShortArc(const double* x, int32_t n, int32_t w, int32_t k, ArcWork& work)
{
    // Blocks hold at least k positions, so an arc of length up to k lies in one block or spans two
    // neighbours. n = 100 and k = 30 give blocks of 33, 34 and 33.
    const int32_t nb = std::max(1, k > 0 ? n / k : 1);
    scanBlocks(x, n, nb, work);
    const double* p = work.partial.data();
    double best = 0;
    for (int32_t c = 0; c < nb; ++c) {
        const int32_t l = std::abs(work.highAt[c] - work.lowAt[c]);
        if (l >= w && l <= k) {
            const double d = work.high[c] - work.low[c];
            best = std::max(best, lengthFactor(n, l) * d * d);
        }
    }
    if (w > k) return best;

    // One region: lengths w .. k until the bound cannot beat the best; the
    // steps compared are P(i + offset) - P(i) for i in range(l).
    auto region = [&](double bound, auto range) {
        for (int32_t l = w; l <= k; ++l) {
            const double f = lengthFactor(n, l);
            // Stopping is right only because the factor falls as l grows, which holds while l is
            // at most n / 2.
            if (bound * f < best) break;
            int32_t from, to, offset;
            range(l, from, to, offset);
            from = std::max(from, 0);
            to = std::min(to, n - 1 - offset);
            int32_t at;
            const double v = offset > 0 ? largestStep(p, from, to, offset, at) : 0.0;
            best = std::max(best, f * v * v);
        }
    };
    auto sq = [](double v) { return v * v; };
    region(sq(work.high[0] - work.low[0]), [&](int32_t l, int32_t& from, int32_t& to, int32_t& offset) {
        from = 0;
        to = work.blockEnd[0] - l;
        offset = l;
    });
    // Arcs that wrap round the end: the step is the complement's length n - l, from the first l
    // positions to the last l.
    region(sq(std::max(std::fabs(work.high[nb - 1] - work.low[0]), std::fabs(work.high[0] - work.low[nb - 1]))),
           [&](int32_t l, int32_t& from, int32_t& to, int32_t& offset) {
               from = 0;
               to = l - 1;
               offset = n - l;
           });
    for (int32_t c = 1; c < nb; ++c) {
        region(sq(work.high[c] - work.low[c]), [&](int32_t l, int32_t& from, int32_t& to, int32_t& offset) {
            from = work.blockStart[c];
            to = work.blockEnd[c] - l;
            offset = l;
        });
        // Arcs that cross into block c: if it starts at 33 and l = 5, i runs over 28-32 and ends
        // at 33-37.
        region(sq(std::max(std::fabs(work.high[c] - work.low[c - 1]), std::fabs(work.high[c - 1] - work.low[c]))),
               [&](int32_t l, int32_t& from, int32_t& to, int32_t& offset) {
                   from = work.blockStart[c] - l;
                   to = work.blockStart[c] - 1;
                   offset = l;
               });
    }
    return best;
}

std::unique_ptr<Segment> Segment::maxArcStatistic() const
{
    ArcWork work;
    const ArcResult arc = bestArc(values.data(), count, params.minTargetPerSegment, work);
    // The arc excludes from and includes to, while segments are half-open. With start 100, from 4
    // and to 9, values 5 to 9 become the segment [105, 110).
    std::vector<double> arcValues(values.begin() + arc.from + 1, values.begin() + arc.to + 1);
    auto result = std::make_unique<Segment>(contig, start + arc.from + 1, start + arc.to + 1, owner, &arcValues);
    result->params = params;
    result->statistic = arcStatistic(arc.best, sumOfSquares, count, true);
    return result;
}

double Segment::maxArcValue() const
{
    ArcWork work;
    return arcStatistic(bestArc(values.data(), count, params.minTargetPerSegment, work).best, sumOfSquares, count, true);
}

double Segment::maxShortArcStatistic(int32_t k) const
{
    ArcWork work;
    return arcStatistic(bestShortArc(values.data(), count, params.minTargetPerSegment, k, work), sumOfSquares, count,
                        false);
}
