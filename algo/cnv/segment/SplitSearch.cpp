/*
 * Searches a segment for splits by recursion. findSplits centres the segment, takes its best arc
 * and accepts it outright when it is very clear, otherwise through permutationTest, which for long
 * segments first spends part of alpha on a closed-form tail probability. twoSamplePValue then
 * decides which ends of the arc become cuts. The tests draw from the owner's generator, so the
 * order of tests and recursive calls, right piece before left, is part of the result.
 */
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdio>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/segment/ArcStatistics_internal.h"
#include "algo/cnv/segment/MTRandom.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundary.h"

namespace {

// ln nu(x) of the boundary-crossing approximation; the series runs in
// batches of 2, 4, 8, ... terms until it settles to within tol.
double lnNu(double x, double tol)
{
    if (x <= 0.01) return -0.583 * x;
    // In double precision: the default promotion to long double made these
    // calls most of a segmentation's time.
    using Policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
    const boost::math::normal_distribution<double, Policy> normal;
    // This is ln(2 / x^2); the loop subtracts twice the sum of cdf(-x sqrt(k) / 2) / k. Two terms
    // are summed up front, then 3 to 4, 5 to 8 and so on.
    const double base = std::log(2.0) - 2.0 * std::log(x);
    auto term = [&](int64_t k) { return boost::math::cdf(normal, -x * std::sqrt(static_cast<double>(k)) / 2.0) / k; };
    double sum = term(1) + term(2);
    double previous = base;
    double current = base - 2.0 * sum;
    int64_t next = 3;
    int64_t batch = 2;
    while (std::fabs((current - previous) / current) > tol) {
        previous = current;
        for (int64_t k = next; k < next + batch; ++k) sum += term(k);
        next += batch;
        batch *= 2;
        current = base - 2.0 * sum;
    }
    return current;
}

// An antiderivative of 1 / (t(1 - t))^2 with t = 0.5 + y.
double antiderivative(double y)
{
    // Finite just for y strictly between -0.5 and 0.5. tailProbability goes up to 0.5 - delta, so
    // delta must be above 0.
    return 8.0 * y / (1.0 - 4.0 * y * y) + 2.0 * std::log((1.0 + 2.0 * y) / (1.0 - 2.0 * y));
}

// Closed-form tail probability of the long arcs for the hybrid test.
double tailProbability(const Segment& seg, double t)
{
    const int32_t grid = seg.gridSize;
    double integral = 0;
    if (grid >= 1) {
        const double h = (0.5 - seg.delta) / grid;
        const double scaled = t / std::sqrt(static_cast<double>(seg.count));
        // The slowly varying nu is taken at the middle of each grid cell, while the steep factor
        // is integrated exactly over the cell.
        for (int32_t g = 0; g < grid; ++g) {
            const double at = 0.5 + (g + 0.5) * h;
            const double x = scaled / std::sqrt(at * (1.0 - at));
            const double nu = std::exp(lnNu(x, seg.tolerance));
            integral += nu * nu * (antiderivative((g + 1) * h) - antiderivative(g * h));
        }
    }
    return t * t * t * 0.19947114 * std::exp(-t * t / 2.0) * integral;
}

// Whether the arc (statistic already scaled by 0.99999) is significant.
bool permutationTest(const Segment& seg, const Segment& arc, double t)
{
    const SegmentParams& par = seg.params;
    int32_t nrej;
    if (seg.hybrid) {
        const double p = tailProbability(seg, t);
        if (p > par.alpha) return false;
        // The long arcs have used up p of alpha, and the permutations of short arcs get the rest.
        // With nperm 10000, alpha 0.01 and p 0.00405 that allows 59 exceedances.
        nrej = static_cast<int32_t>(par.nperm * (par.alpha - p));
    } else {
        nrej = static_cast<int32_t>(par.nperm * par.alpha);
    }
    if (par.nperm < 1) return true;

    const std::vector<int32_t>& table = stoppingBoundary(par.nperm, par.alpha, par.eta);
    MTRandom& random = seg.owner->random();
    const char* mode = seg.hybrid ? "Hybrid" : "Brute-force";
    Segment copy(seg);
    ArcWork work;
    int32_t exceedances = 0;
    // Row nrej of the triangular table starts here and holds one limit per exceedance count: for
    // nrej 2, entries 3, 4 and 5 serve 0, 1 and 2 exceedances. The check against nrej comes before
    // k advances, which keeps k inside the row.
    size_t k = static_cast<size_t>(nrej) * (nrej + 1) / 2;
    for (int32_t np = 0;; ++np) {
        copy.permute(seg.values.data(), random);
        // Shuffling leaves the sum of squares unchanged, so the one from centre serves each round.
        const double value =
            seg.hybrid
                ? arcStatistic(bestShortArc(copy.values.data(), seg.count, par.minTargetPerSegment, par.kmax, work),
                               seg.sumOfSquares, seg.count, false)
                : arcStatistic(bestArc(copy.values.data(), seg.count, par.minTargetPerSegment, work).best,
                               seg.sumOfSquares, seg.count, true);
        const int32_t exceed = arc.statistic <= value;
        exceedances += exceed;
        if (exceedances > nrej) {
            if (debugLevel == 2) std::fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", nrej, np, mode);
            return false;
        }
        k += exceed;
        if (np + 1 >= table[k]) {
            if (debugLevel == 2)
                std::fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", table[k], np, mode);
            return true;
        }
        if (np + 1 >= par.nperm) return true;
    }
}

void append(SegmentList& to, SegmentList&& from)
{
    for (auto& seg : from) to.push_back(std::move(seg));
}

void printPiece(int32_t from, int32_t to)
{
    if (debugLevel) std::fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
}

}  // namespace

double twoSamplePValue(const Segment& seg, int32_t g1, int32_t g2, const double* values, MTRandom& random)
{
    if (g1 == 1 || g2 == 1) return 1.0;
    const int32_t total = g1 + g2;
    std::vector<double> copy(values, values + total);
    double s1 = 0, s2 = 0, q = 0;
    for (int32_t i = 0; i < g1; ++i) s1 += copy[i];
    for (int32_t i = g1; i < total; ++i) s2 += copy[i];
    for (double v : copy) q += v * v;
    const double mu = (s1 + s2) / total;
    // Only the smaller group is drawn below, which saves random numbers. bs is the sum of squares
    // between groups: sizes 2 and 6 with means 4 and 0 give mu 1, d about 3 and bs about 9 * 2 * 8
    // / 6 = 24.
    const bool secondSmaller = g2 < g1;
    const int32_t ns = secondSmaller ? g2 : g1;
    const int32_t no = secondSmaller ? g1 : g2;
    const double smallMean = (secondSmaller ? s2 : s1) / ns;
    const double d = 0.99999 * std::fabs(smallMean - mu);
    const double bs = d * d * ns * total / no;
    const int32_t nperm = seg.params.nperm;
    // nperm 0 would give 0 / 0: the arc counts as significant, as the main
    // test decides for nperm < 1.
    if (nperm < 1) return 0.0;
    int32_t count = 0;
    // The ratio is a squared t statistic. Above 25, with at least 10 probes in the smaller group,
    // the rounds are skipped and the p-value is 0.
    if (bs / ((q - total * mu * mu - bs) / (total - 2)) <= 25 || ns < 10) {
        for (int32_t round = 0; round < nperm; ++round) {
            double sum = 0;
            // A partial shuffle draws ns values without replacement into the tail. copy need not
            // be restored, as any order is a valid start for the next round.
            for (int32_t k = total; k > total - ns; --k) {
                const auto r = static_cast<int32_t>(k * random.next());
                std::swap(copy[k - 1], copy[r]);
                sum += copy[k - 1];
            }
            if (d <= std::fabs(sum / ns - mu)) ++count;
        }
    }
    return static_cast<double>(count) / nperm;
}

SegmentList Segment::findSplits(std::unique_ptr<Segment> seg)
{
    Segment& whole = *seg;
    if (debugLevel)
        std::fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", whole.start, whole.end,
                     whole.count);
    SegmentList result;
    if (whole.count < 2 * whole.params.minTargetPerSegment) {
        result.push_back(std::move(seg));
        return result;
    }
    whole.centre();
    std::unique_ptr<Segment> arc = whole.maxArcStatistic();
    const double t = std::sqrt(arc->statistic);
    // Written as a negation so that a NaN also ends the search here.
    if (!(t > 0.1)) {
        result.push_back(std::move(seg));
        return result;
    }
    // Permutation values equal to the observed one count as exceedances.
    arc->statistic *= 0.99999;
    const bool clear = t >= 7 && arc->count >= 10 && whole.count - arc->count >= 10;
    if (!clear && !permutationTest(whole, *arc, t)) {
        result.push_back(std::move(seg));
        return result;
    }

    // Saved now because setRange and the moves below change or give away both segments.
    const int32_t s = whole.start, e = whole.end, qs = arc->start, qe = arc->end;
    const double alpha = whole.params.alpha;
    // The arc reaches the end, so there is a single cut at qs, already tested. The pieces may keep
    // their centred values: a constant shift does not affect the next search.
    if (qe == e) {
        whole.setRange(s, qs);
        SegmentList right = findSplits(std::move(arc));
        result = findSplits(std::move(seg));
        append(result, std::move(right));
        return result;
    }
    MTRandom& random = whole.owner->random();
    // For a segment [0, 100) with arc [30, 60), pL compares 30 probes with the next 30, and pR
    // compares the arc with the last 40, starting at offset 30.
    const double pL = twoSamplePValue(whole, qs - s, qe - qs, whole.values.data(), random);
    const double pR = twoSamplePValue(*arc, qe - qs, e - qe, whole.values.data() + (qs - s), random);
    // The cut at qe holds. If pL passes too there are three pieces; otherwise the left part and
    // the arc stay together as [s, qe).
    if (pR <= alpha) {
        auto piece = std::make_unique<Segment>(*arc, qe, e);
        printPiece(qe, e);
        SegmentList right = findSplits(std::move(piece));
        if (pL <= alpha) {
            printPiece(s, qs);
            printPiece(qs, qe);
            whole.setRange(s, qs);
            SegmentList middle = findSplits(std::move(arc));
            result = findSplits(std::move(seg));
            append(result, std::move(middle));
        } else {
            printPiece(s, qe);
            whole.setRange(s, qe);
            arc.reset();
            result = findSplits(std::move(seg));
        }
        append(result, std::move(right));
        return result;
    }
    if (pL <= alpha) {
        printPiece(qs, e);
        printPiece(s, qs);
        // Only the cut at qs holds, so the arc is extended to e, which re-copies its values from
        // the owner.
        arc->setRange(qs, e);
        whole.setRange(s, qs);
        SegmentList right = findSplits(std::move(arc));
        result = findSplits(std::move(seg));
        append(result, std::move(right));
        return result;
    }
    // Neither end held up, so the segment stays whole although its arc passed the first test; its
    // values remain centred.
    result.push_back(std::move(seg));
    return result;
}
