/*
 * Scores which of two neighbours a centre segment resembles more and turns the two scores into a
 * merge direction. similarityScores tries site evidence first, then copy ratios, then distance,
 * and stops at the first decisive pair. The site and copy-ratio scores rest on Kolmogorov-Smirnov
 * distances or on median shifts, and those medians come from a selection that works on sorted
 * samples without storing their differences. The functions keep no state between calls; the one
 * thing that advances is the caller's coin generator, in mergeIntoLeft.
 */
#include "algo/cnv/revuv/SegmentSimilarity.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "algo/cnv/revuv/AllelicFraction.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Error.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shift and Kolmogorov-Smirnov scores add up to 1, so passing 0.55 means a lead of more than 0.1.
// Missing evidence (-1, -1) and NaN scores fail both comparisons, which sends similarityScores on
// to the next kind of evidence.
bool decisive(const ScorePair& s) { return s.first > 0.55 || s.second > 0.55; }

// One SplitMix64 step: the state moves by a fixed odd amount and a mixed copy is returned. The
// arithmetic relies on unsigned wraparound.
uint64_t splitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The k-th smallest (0-based) of the differences a[i] - d[j] as computed in
// doubles. a ascends and d descends, so every row i and every column j of
// that implicit matrix ascends too: rounding never reverses an order. Each
// row keeps a window [lo, hi) of candidates; a pivot drawn among them
// narrows every window by a binary search. Everything left of a window is
// smaller than every candidate, everything right of it larger, so the
// answer is the (k - sum of lo)-th smallest candidate. The pivot only
// decides how fast this ends, never the result.
class DifferenceSelector {
public:
    // Only references are kept, so both vectors must outlive the selector and stay sorted while it
    // is in use.
    DifferenceSelector(const std::vector<double>& a, const std::vector<double>& d) : a_(a), d_(d) {}

    // k must lie in [0, n * m). The windows and the pivot sequence are set up afresh here, so
    // successive calls do not depend on each other.
    double select(int64_t k)
    {
        const size_t n = a_.size();
        const int32_t m = int32_t(d_.size());
        lo_.assign(n, 0);
        hi_.assign(n, m);
        less_.resize(n);
        lessEqual_.resize(n);
        int64_t candidates = int64_t(n) * m, below = 0;
        uint64_t state = 0x5DEECE66DULL;
        // Once this few candidates are left they are gathered and selected directly. Small inputs
        // never enter the pivot loop: 50 rows by 60 columns give 3000 candidates, below 4 * 50 +
        // 4096 = 4296.
        const int64_t gatherAt = 4 * int64_t(n) + 4096;
        while (candidates > gatherAt) {
            // A uniformly drawn candidate.
            auto r = int64_t(splitMix(state) % uint64_t(candidates));
            // r counts candidates row by row, across windows of unequal width. With widths 3, 0, 5
            // and r = 4, row 0 takes off 3, row 1 takes off nothing, and r = 1 lands in row 2. As
            // r is below the number of candidates, the walk stops at a row with a non-empty
            // window.
            size_t row = 0;
            for (; r >= hi_[row] - lo_[row]; ++row) r -= hi_[row] - lo_[row];
            const double pivot = a_[row] - d_[size_t(lo_[row] + r)];
            int64_t less = 0, lessEqual = 0;
            for (size_t i = 0; i < n; ++i) {
                less_[i] = bound(i, pivot, false);
                lessEqual_[i] = bound(i, pivot, true);
                less += less_[i];
                lessEqual += lessEqual_[i];
            }
            // less_ and lessEqual_ hold absolute columns, so their sums count over the whole
            // matrix and compare directly with k. Either swap leaves the pivot itself outside the
            // windows, so the number of candidates falls every round and the loop ends.
            if (k < less)
                hi_.swap(less_);
            else if (k >= lessEqual)
                lo_.swap(lessEqual_);
            else
                return pivot;
            candidates = below = 0;
            for (size_t i = 0; i < n; ++i) {
                candidates += hi_[i] - lo_[i];
                below += lo_[i];
            }
        }
        below = 0;
        scratch_.clear();
        for (size_t i = 0; i < n; ++i) {
            below += lo_[i];
            for (int32_t j = lo_[i]; j < hi_[i]; ++j) scratch_.push_back(a_[i] - d_[size_t(j)]);
        }
        // The entries left of the windows are all smaller and were not gathered, so their number
        // is taken off the rank.
        const auto at = scratch_.begin() + (k - below);
        std::nth_element(scratch_.begin(), at, scratch_.end());
        return *at;
    }

private:
    // First column of row i's window whose difference is not below the pivot
    // (orEqual: above it).
    int32_t bound(size_t i, double pivot, bool orEqual) const
    {
        // The search stays inside the current window, but the result is a column of the full row
        // and so also counts the entries already ruled out on the left.
        int32_t first = lo_[i], count = hi_[i] - lo_[i];
        const double x = a_[i];
        while (count > 0) {
            const int32_t step = count / 2;
            const double v = x - d_[size_t(first + step)];
            if (v < pivot || (orEqual && v == pivot)) {
                first += step + 1;
                count -= step + 1;
            } else {
                count = step;
            }
        }
        return first;
    }

    const std::vector<double>& a_;
    const std::vector<double>& d_;
    std::vector<int32_t> lo_, hi_, less_, lessEqual_;
    std::vector<double> scratch_;
};

// The position the halving search of ksStatistic gives key in sorted: one
// past the equal element it meets, else the insertion point.
size_t empiricalCount(const std::vector<double>& sorted, double key)
{
    // In {1, 2, 2, 2} the key 2 meets index 1 first and gives 2, although four elements are at
    // most 2. A library upper bound would give 4 and change the distances of samples with repeats.
    int64_t lo = 0, hi = int64_t(sorted.size()) - 1;
    while (lo <= hi) {
        const int64_t mid = (lo + hi) / 2;
        if (key > sorted[size_t(mid)])
            lo = mid + 1;
        else if (key < sorted[size_t(mid)])
            hi = mid - 1;
        else
            return size_t(mid) + 1;
    }
    return size_t(lo);
}

struct SiteSamples {
    std::vector<double> altFractions;
    std::vector<double> inverseMinor;
};

// Covers the sites [firstSite, lastSite). The minor-fraction cache must already have an entry for
// each of them, since at() throws otherwise, and a site without reads throws from altFraction.
SiteSamples siteSamples(const AllelicFraction& af, const JointSegment& s)
{
    SiteSamples out;
    for (int32_t i = s.firstSite; i < s.lastSite; ++i) {
        const HetSite& site = af.sites.at(size_t(i));
        out.altFractions.push_back(altFraction(site.refCount, site.altCount));
        out.inverseMinor.push_back(1 / af.siteMinorFractionCache.at(size_t(i)));
    }
    return out;
}

std::vector<double> targetValues(const JointSegment& s)
{
    // copyRatioOwner must be set. The range is checked before the iterators are formed, because
    // stepping outside the vector would be undefined.
    const std::vector<double>& values = s.copyRatioOwner->values;
    if (s.firstTarget < 0 || s.lastTarget < s.firstTarget || size_t(s.lastTarget) > values.size())
        throw RuntimeError("Joint segment " + s.contig + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) +
                           " has targets outside the copy-number segmentation.");
    return std::vector<double>(values.begin() + s.firstTarget, values.begin() + s.lastTarget);
}

} // namespace

double altFraction(int32_t refCount, int32_t altCount)
{
    // Added in 64 bits, so two large counts cannot overflow before the test.
    if (int64_t(refCount) + altCount == 0) throw RuntimeError("Failed to estimate Alt allele fraction.");
    return double(altCount) / (double(refCount) + double(altCount));
}

// The copies are sorted here, so callers may pass samples in any order. For {1, 2} against {2, 3}
// the value 1 has share 1/2 in its own sample and 0 in the other, and no later element differs by
// more, so the distance is 0.5.
double ksStatistic(std::vector<double> a, std::vector<double> b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double n = double(a.size()), m = double(b.size());
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(double(i + 1) / n - double(empiricalCount(b, a[i])) / m));
    for (size_t j = 0; j < b.size(); ++j)
        d = std::max(d, std::fabs(double(empiricalCount(a, b[j])) / n - double(j + 1) / m));
    return d;
}

double medianOfDifferences(std::vector<double> x, std::vector<double> y)
{
    const int64_t total = int64_t(x.size()) * int64_t(y.size());
    if (total == 0) return kNaN;
    // Rows over the shorter sample: a selection round costs one binary
    // search per row. x - y is exactly -(y - x), so swapping the samples
    // mirrors the ranks.
    const bool swapped = x.size() > y.size();
    if (swapped) std::swap(x, y);
    std::sort(x.begin(), x.end());
    // Descending, so that x[i] - y[j] grows with j, as DifferenceSelector requires.
    std::sort(y.begin(), y.end(), std::greater<>());
    DifferenceSelector selector(x, y);
    // After a swap the selector ranks y - x, whose order is reversed: with 6 differences, rank 2
    // of x - y is minus rank 3 of y - x.
    auto kth = [&](int64_t k) { return swapped ? -selector.select(total - 1 - k) : selector.select(k); };
    if (total % 2 == 1) return kth(total / 2);
    const double lower = kth(total / 2 - 1), upper = kth(total / 2);
    return (lower + upper) / 2;
}

// Shifts of opposite sign put the centre outside both neighbours, and the nearer one takes the
// full score. Otherwise the score is shared: g = 1 and h = 3 give (0.75, 0.25). The test for two
// zeros prevents 0 / 0. An empty sample makes a shift NaN, which passes through to both scores.
ScorePair shiftScores(const std::vector<double>& s1, const std::vector<double>& s2, const std::vector<double>& s3)
{
    const double g = medianOfDifferences(s1, s2);
    const double h = medianOfDifferences(s2, s3);
    if (g == 0 && h == 0) return {0.5, 0.5};
    if (g * h < 0) return std::fabs(h) > std::fabs(g) ? ScorePair{1, 0} : ScorePair{0, 1};
    return {std::fabs(h / (g + h)), std::fabs(g / (g + h))};
}

ScorePair snpSimilarityScores(const AllelicFraction& af, const JointSegment& left, const JointSegment& centre,
                              const JointSegment& right)
{
    if (left.siteCount == 0 || centre.siteCount == 0 || right.siteCount == 0) return {-1, -1};
    const SiteSamples l = siteSamples(af, left), c = siteSamples(af, centre), r = siteSamples(af, right);
    if (l.altFractions.size() < 2 || c.altFractions.size() < 2 || r.altFractions.size() < 2)
        return shiftScores(l.inverseMinor, c.inverseMinor, r.inverseMinor);
    const double dL = ksStatistic(l.altFractions, c.altFractions);
    const double dR = ksStatistic(c.altFractions, r.altFractions);
    // Two zero distances would make the weighted sum below 0 / 0. The even pair is not decisive,
    // so the copy ratios are asked next.
    if (std::fabs(dL) < 1e-8 && std::fabs(dR) < 1e-8) return {0.5, 0.5};
    if (std::fabs(dL - dR) > 0.05 && (dL < 0.95 || dR < 0.95)) {
        const double nL = double(l.altFractions.size()), nC = double(c.altFractions.size()),
                     nR = double(r.altFractions.size());
        // Each distance is weighted by the size of its two samples, and each side is scored by the
        // other side's share. With 8 sites everywhere both weights are 2, so dL = 0.2 and dR = 0.6
        // give (0.75, 0.25).
        const double sL = std::sqrt(nL * nC / (nL + nC)), sR = std::sqrt(nC * nR / (nC + nR));
        const double sum = sL * dL + sR * dR;
        return {sR * dR / sum, sL * dL / sum};
    }
    return shiftScores(l.inverseMinor, c.inverseMinor, r.inverseMinor);
}

ScorePair targetSimilarityScores(const JointSegment& left, const JointSegment& centre, const JointSegment& right)
{
    if (left.targetCount == 0 || centre.targetCount == 0 || right.targetCount == 0) return {-1, -1};
    return shiftScores(targetValues(left), targetValues(centre), targetValues(right));
}

ScorePair gapScores(const JointSegment& left, const JointSegment& centre, const JointSegment& right)
{
    // Widened before subtracting, and an overlap is cut to 0. The added 1 keeps the ratio defined
    // when both gaps are 0: gaps of 99 and 299 score 300/400 and 100/400.
    const double gL = double(std::max<int64_t>(0, int64_t(centre.start) - int64_t(left.end)));
    const double gR = double(std::max<int64_t>(0, int64_t(right.start) - int64_t(centre.end)));
    return {(gR + 1) / (gL + gR + 2), (gL + 1) / (gL + gR + 2)};
}

ScorePair similarityScores(const AllelicFraction& af, const JointSegment& left, const JointSegment& centre,
                           const JointSegment& right)
{
    const ScorePair snp = snpSimilarityScores(af, left, centre, right);
    if (decisive(snp)) return snp;
    const ScorePair targets = targetSimilarityScores(left, centre, right);
    if (decisive(targets)) return targets;
    return gapScores(left, centre, right);
}

bool mergeIntoLeft(const ScorePair& scores, Rand48& coin)
{
    if (scores.first > scores.second) return true;
    if (scores.second > scores.first) return false;
    // A NaN score fails both comparisons above and arrives here like a tie. Each draw advances the
    // generator, so changing when this line is reached changes later ties too.
    return coin.nextBoolean();
}
