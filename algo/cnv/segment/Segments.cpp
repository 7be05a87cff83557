/*
 * Holds one value per probe, cleans the values, cuts them into segments contig by contig and
 * optionally joins segments again. The steps depend on each other: setParams, then prepare, which
 * filters, smooths and measures the noise, then segment, which hands each contig to
 * Segment::findSplits and the result to pruneUndo or sdUndo. A Segment covers a half-open range of
 * indices into its owner's value array and points back at the owner, which must therefore outlive
 * it. Its own values are a working copy that the split search centres, so levels are computed from
 * the owner's array.
 */
#include "algo/cnv/segment/Segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>

#include "algo/cnv/pon/DebugLevel.h"
#include "algo/cnv/segment/MTRandom.h"
#include "algo/cnv/segment/StoppingBoundary.h"
#include "base/Error.h"

// ---- Segment ------------------------------------------------------------------

Segment::Segment(std::string contigName, int32_t first, int32_t last, Segments* seg, std::vector<double>* adopt)
    : contig(std::move(contigName)), owner(seg), start(first), end(last), count(last - first)
{
    if (owner) params = owner->params;
    // Adopted values are moved out of the caller's vector and must already match the range.
    if (adopt)
        values = std::move(*adopt);
    else if (owner)
        values.assign(owner->values.begin() + start, owner->values.begin() + end);
}

Segment::Segment(Segments* seg) : owner(seg)
{
    if (owner) params = owner->params;
}

Segment::Segment(const Segment& other, int32_t first, int32_t last)
    : contig(other.contig), owner(other.owner), start(first), end(last), count(last - first), params(other.params)
{
    if (owner) values.assign(owner->values.begin() + start, owner->values.begin() + end);
}

void Segment::setRange(int32_t newStart, int32_t newEnd)
{
    // Shrinking at the end keeps the current values, centred or not: [10, 20) to [10, 15) leaves
    // the first 5. A move to [12, 20) reads fresh values and so needs an owner. The sum of squares
    // and the hybrid flag stay stale until centre runs again.
    if (newEnd > end || newStart != start)
        values.assign(owner->values.begin() + newStart, owner->values.begin() + newEnd);
    else
        values.resize(static_cast<size_t>(newEnd - newStart));
    start = newStart;
    end = newEnd;
    count = newEnd - newStart;
}

double Segment::value(int32_t index) const
{
    if (index < start || index >= end) throw InvalidArgument("Subsegment signal index should be between start and end points.");
    if (values.empty()) throw InvalidArgument("No valid signal is available.");
    return values[static_cast<size_t>(index - start)];
}

void Segment::permute(const double* from, MTRandom& random)
{
    if (from) values.assign(from, from + count);
    // Fisher-Yates from the back. The loop draws even at j = 0, so each call uses exactly count
    // random numbers; changing that would shift the sequence for everything sharing the generator.
    for (int32_t j = count - 1; j >= 0; --j) {
        auto r = static_cast<int32_t>(random.next() * (j + 1));
        if (r < j) std::swap(values[j], values[r]);
    }
}

void Segment::centre()
{
    double sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += values[i];
    const double m = sum / count;
    double ss = 0;
    for (int32_t i = 0; i < count; ++i) {
        values[i] -= m;
        ss += values[i] * values[i];
    }
    sumOfSquares = ss;
    // The comparison is strict: with nmin 200, a segment of 200 probes still gets the plain
    // permutation test. With kmax 25 and 260 probes, delta is 26 / 260 = 0.1.
    hybrid = params.method == SegmentParams::Method::kHybrid && params.nmin < count;
    if (hybrid) delta = (params.kmax + 1.0) / count;
}

// ---- Segments -----------------------------------------------------------------

Segments::Segments(std::vector<const Target*> list, const double* input, MTRandom* random)
    : n(static_cast<int32_t>(list.size())), probes(std::move(list)), inputValues(input),
      random_(random ? random : &processRandom())
{
    // n was read from list before probes took it over, which relies on n being declared ahead of
    // probes in the class.
    values.assign(static_cast<size_t>(n), 0.0);
    if (input) std::copy(input, input + n, values.begin());
}

void Segments::setParams(int32_t minTargetPerSegment, double alpha, int32_t nperm, int32_t kmax, int32_t nmin, double eta,
                         double trim, std::string undo, double undoPrune, double undoSD)
{
    // Segments copy params when they are built, so the settings must be in place before segment
    // runs; prepare reads some of them too.
    params.minTargetPerSegment = minTargetPerSegment;
    params.alpha = alpha;
    params.nperm = nperm;
    params.kmax = kmax;
    params.nmin = nmin;
    params.eta = eta;
    params.trim = trim;
    undoSplits = std::move(undo);
    params.undoPrune = undoPrune;
    params.undoSD = static_cast<int32_t>(undoSD);
}

double Segments::trimmedSD(double trim) const
{
    double a;
    try {
        a = boost::math::quantile(boost::math::normal_distribution<double>(), 1.0 - trim);
    } catch (const std::exception& e) {
        throw RuntimeError("Segmentation: the trim setting " + std::to_string(trim) +
                           " leaves no normal quantile (it must lie in [0, 1]): " + e.what());
    }
    const double c = 1.0 - 2.0 * trim;
    const boost::math::normal_distribution<double> normal;
    double e = 0;
    // Midpoint rule for the variance of a standard normal cut off at -a and a. Its inverse scales
    // a trimmed variance back up: trim 0.025 gives a of about 1.96, a variance of about 0.759 and
    // a factor of about 1.32.
    for (int i = 0; i < 10000; ++i) {
        double z = -a + (2.0 * i + 1.0) * a / 10000.0;
        e += z * z * boost::math::pdf(normal, z) / c;
    }
    e *= 2.0 * a / 10000.0;
    const double factor = 1.0 / e;

    // For 101 values and trim 0.025 this keeps round(0.95 * 100) = 95 differences. A single value
    // has none and gives 0.
    const auto keep = static_cast<int64_t>(std::round(c * (n - 1)));
    if (keep < 1) return 0.0;
    std::vector<double> diffs(static_cast<size_t>(std::max(n - 1, 0)));
    for (int32_t k = 0; k + 1 < n; ++k) diffs[k] = std::fabs(values[k + 1] - values[k]);
    std::sort(diffs.begin(), diffs.end());
    double sum = 0;
    // The difference of two independent values has twice their variance, hence the 0.5. Sorting
    // puts large jumps, as at level changes, last, where trimming can drop them.
    for (int64_t k = 0; k < keep && k < static_cast<int64_t>(diffs.size()); ++k) sum += diffs[k] * diffs[k] * 0.5 / keep;
    return std::sqrt(factor * sum);
}

void Segments::prepare(bool smooth, bool toLog2)
{
    if (n < 1) throw RuntimeError("no probes to segment");
    if (toLog2) {
        int32_t positive = 0;
        for (int32_t i = 0; i < n; ++i) positive += values[i] > 0;
        if (positive == n) {
            for (double& v : values) v = std::log2(v);
        } else {
            int32_t kept = 0;
            // Compacts probes and values in step; kept never passes i, so no entry is overwritten
            // before it is read. NaN fails the test and is dropped as well.
            for (int32_t i = 0; i < n; ++i) {
                if (!(values[i] > 0)) continue;
                probes[kept] = probes[i];
                values[kept++] = std::log2(values[i]);
            }
            probes.resize(kept);
            values.resize(kept);
            n = kept;
            if (n < 1) throw RuntimeError("no probes to segment: no value is positive");
        }
    }

    // The per-contig results are keyed by name, so a contig must be one run.
    runs.clear();
    std::set<std::string> seen;
    for (int32_t i = 0; i < n; ++i) {
        const std::string& name = probes[i]->contig;
        if (runs.empty() || runs.back().contig != name) {
            if (!seen.insert(name).second)
                throw RuntimeError("Segmentation: the probes of contig " + name +
                                   " are not consecutive; sort them by contig first");
            runs.push_back({name, 0});
        }
        ++runs.back().count;
    }

    // Smoothing needs the runs built above. The noise is measured after it, so that it describes
    // the values that get segmented.
    if (smooth) smoothOutliers();
    trimmedStdDev = trimmedSD(params.trim);
    stoppingBoundary(params.nperm, params.alpha, params.eta);
}

void Segments::smoothOutliers()
{
    const double s = trimmedSD(0.025);
    const double limit = kOutlierScale * s;
    const double margin = kSmoothingScale * s;
    const int32_t region = kSmoothingRegion;
    // Results go to a second array so that each window sees unsmoothed neighbours.
    std::vector<double> smoothed(values);
    double window[2 * kSmoothingRegion + 1];
    int32_t rs = 0;
    for (const ContigRun& run : runs) {
        const int32_t re = rs + run.count;
        for (int32_t j = rs; j < re; ++j) {
            const int32_t lo = std::max(rs, j - region);
            const int32_t hi = std::min(re - 1, j + region);
            // dmin stays positive only if no neighbour lies above the probe, nmax only if none
            // lies below. With s of 0 both start at 0, so nothing is changed.
            double dmin = 100 * limit;
            double nmax = 100 * limit;
            bool close = false;
            for (int32_t k = lo; k <= hi && !close; ++k) {
                if (k == j) continue;
                const double d = values[j] - values[k];
                if (std::fabs(d) <= limit) {
                    close = true;
                } else {
                    dmin = std::min(dmin, d);
                    nmax = std::min(nmax, -d);
                }
            }
            if (close || !(dmin > 0 || nmax > 0)) continue;
            const int32_t w = hi - lo + 1;
            std::copy(values.begin() + lo, values.begin() + hi + 1, window);
            const double m = median(window, static_cast<size_t>(w), true);
            // The outlier moves towards the window median but stays on its own side. With s = 0.1
            // the limit is 0.4 and the margin 0.2, so 2.0 in a window with median 0 becomes 0.2.
            smoothed[j] = nmax > 0 ? m - margin : m + margin;
        }
        rs = re;
    }
    values.swap(smoothed);
}

void Segments::segment()
{
    std::vector<size_t> order(runs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].contig < runs[b].contig; });
    std::vector<int32_t> firsts(runs.size());
    for (size_t r = 0, at = 0; r < runs.size(); at += runs[r].count, ++r) firsts[r] = static_cast<int32_t>(at);

    // All contigs share one generator seeded once, so their order decides which random numbers
    // each gets. Working in name order, chr10 before chr2, keeps that independent of the order in
    // the input.
    random_->seed(-1);
    std::vector<SegmentList> perRun(runs.size());
    for (size_t r : order) {
        const ContigRun& run = runs[r];
        if (debugLevel) std::fprintf(stderr, "Perform segmentation on contig %s.\n", run.contig.c_str());
        auto whole = std::make_unique<Segment>(run.contig, firsts[r], firsts[r] + run.count, this);
        SegmentList list = Segment::findSplits(std::move(whole));
        if (undoSplits == "prune")
            pruneUndo(list);
        else if (undoSplits == "sdundo")
            sdUndo(list);
        if (debugLevel)
            std::fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.contig.c_str(),
                         static_cast<unsigned long>(list.size()));
        // Stored by run index, so the final list follows probe order although the work followed
        // name order.
        perRun[r] = std::move(list);
    }
    for (SegmentList& list : perRun)
        for (auto& seg : list) segmentList.push_back(std::move(seg));
    for (auto& seg : segmentList) {
        double sum = 0;
        // The segment's own copy may be centred by now, so the owner's values are summed. The
        // result is a geometric mean: log2 values 1 and 3 give 2^2 = 4.
        for (int32_t i = seg->start; i < seg->end; ++i) sum += values[i];
        seg->mean = std::pow(2.0, sum / seg->count);
    }
    if (debugLevel)
        std::fprintf(stderr, "Total number of segments: %lu.\n", static_cast<unsigned long>(segmentList.size()));
}

// ---- Undoing splits ------------------------------------------------------------

void Segments::pruneUndo(SegmentList& list)
{
    // r0 is the residual sum of squares with all pieces kept. For pieces {1, 3} and {5, 5}, q is
    // 60 and fitted is 16/2 + 100/2 = 58, so r0 is 2.
    const auto k = static_cast<int32_t>(list.size());
    if (k < 2) return;
    double q = 0;
    for (int32_t i = list.front()->start; i < list.back()->end; ++i) q += values[i] * values[i];
    std::vector<double> sums(k);
    std::vector<double> counts(k);
    double fitted = 0;
    for (int32_t s = 0; s < k; ++s) {
        Segment& seg = *list[s];
        double sum = 0;
        for (int32_t i = seg.start; i < seg.end; ++i) sum += values[i];
        seg.partialSum = sum;
        sums[s] = sum;
        counts[s] = seg.count;
        fitted += sum * sum / seg.count;
    }
    const double r0 = q - fitted;

    int32_t bestP = -1;
    int32_t bestE = -1;
    bool stopped = false;
    for (int32_t e = 1; e < k && !stopped; ++e) {
        double best = (2 * params.undoPrune + 1) * r0;
        // Tries one common mean for pieces p to p + e, which removes e cuts. In the example, p = 0
        // and e = 1 fit 196/4 = 49 and leave a residual of 11.
        for (int32_t p = 0; p + e < k; ++p) {
            double groupSum = 0;
            double groupCount = 0;
            double rest = 0;
            for (int32_t s = 0; s < k; ++s) {
                if (s >= p && s <= p + e) {
                    groupSum += sums[s];
                    groupCount += counts[s];
                } else {
                    rest += sums[s] * sums[s] / counts[s];
                }
            }
            const double residual = q - (rest + groupSum * groupSum / groupCount);
            if (residual < best) {
                best = residual;
                bestP = p;
                bestE = e;
            }
        }
        if (best / r0 > 1 + params.undoPrune) stopped = true;
    }
    if (!stopped || bestP < 0) return;
    if (debugLevel) std::fprintf(stderr, "Skip segments %d - %d.\n", bestP + 1, bestP + bestE);
    // The new end must be read before the erase. With bestP 1 and bestE 2, piece 1 grows over
    // pieces 2 and 3, which are then removed.
    list[bestP]->setRange(list[bestP]->start, list[bestP + bestE]->end);
    list.erase(list.begin() + bestP + 1, list.begin() + bestP + bestE + 1);
}

namespace {
double rangeMedian(const std::vector<double>& values, int32_t start, int32_t end, std::vector<double>& scratch)
{
    scratch.assign(values.begin() + start, values.begin() + end);
    return median(scratch.data(), scratch.size(), true);
}
}  // namespace

void Segments::sdUndo(SegmentList& list)
{
    if (list.size() < 2) return;
    std::vector<double> scratch;
    for (auto& seg : list) seg->median = rangeMedian(values, seg->start, seg->end, scratch);
    // Each round joins the neighbours with the closest medians, the leftmost pair on a tie. Just
    // the joined median is recomputed, as the others are unaffected.
    while (list.size() > 1) {
        size_t at = 0;
        double smallest = std::fabs(list[0]->median - list[1]->median);
        for (size_t i = 1; i + 1 < list.size(); ++i) {
            const double d = std::fabs(list[i]->median - list[i + 1]->median);
            if (d < smallest) {
                smallest = d;
                at = i;
            }
        }
        // With undoSD 3 and a trimmed SD of 0.2, a gap of 0.5 is joined and one of 0.7 ends the
        // loop. A trimmed SD of 0 joins nothing.
        if (params.undoSD * trimmedStdDev <= smallest) break;
        Segment& left = *list[at];
        left.setRange(left.start, list[at + 1]->end);
        left.median = rangeMedian(values, left.start, left.end, scratch);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}
