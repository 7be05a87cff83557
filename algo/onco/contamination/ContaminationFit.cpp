/*
 * Estimates a contamination fraction from allele counts at common variants. fit() cuts the records
 * into segments, then alternates between fitting a minor allele fraction per segment and one
 * contamination value for all of them. estimate() goes on from there: it uses the genotypes
 * inferred from this object's records to choose sites in a second set, counts the reads there that
 * a pure sample would not show, and replaces contamination with the result. It therefore expects
 * fit() to have run on this object first.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/onco/contamination/ContaminationModel.h"
#include "base/BrentOptimizer.h"
#include "base/LogSpace.h"

namespace {

using PileupRecord = ContaminationModel::PileupRecord;

double altFraction(const PileupRecord& r)
{
    return static_cast<double>(r.alt_count) / r.depth;
}

// log10 of the binomial probability of k successes in n at p; at p = 0 or
// 1 its limit: 0 when k is the only possible outcome, -infinity otherwise.
double log10Binomial(int n, int k, double p)
{
    if (p <= 0) return k == 0 ? 0.0 : -std::numeric_limits<double>::infinity();
    if (p >= 1) return k == n ? 0.0 : -std::numeric_limits<double>::infinity();
    return log10BinomialProbability(n, k, std::log10(p));
}

} // namespace

// ---- segmentation ----------------------------------------------------------

double ContaminationModel::ContaminationSegmentation::kernel(const PileupRecord& a, const PileupRecord& b) const
{
    // Folding at one half makes the measure blind to which allele is the rarer one: alternate
    // fractions 0.3 and 0.7 both become 0.3, and the kernel is 1.
    const double x = std::min(altFraction(a), 1 - altFraction(a));
    const double y = std::min(altFraction(b), 1 - altFraction(b));
    return std::exp(-(x - y) * (x - y) / (2 * kernelVariance));
}

void ContaminationModel::ContaminationSegmentation::segmentRecords(const std::vector<PileupRecord>& records)
{
    // Segments are found on the heterozygous records of one contig, but each then takes in every
    // record between its first and last heterozygous position. With such records at 200 and 400
    // and others at 100, 300 and 500, the segment holds 200, 300 and 400. A contig without any
    // adds no segment. Records must be grouped by contig and ascending in position, as cursor only
    // moves forward.
    std::vector<PileupRecord> het;
    size_t begin = 0;
    while (begin < records.size()) {
        size_t end = begin + 1;
        while (end < records.size() && std::strcmp(records[end].contig, records[begin].contig) == 0) ++end;
        het.clear();
        for (size_t i = begin; i < end; ++i) {
            const double x = altFraction(records[i]);
            if (minHetFraction - 1e-10 < x && x < maxHetFraction + 1e-10) het.push_back(records[i]);
        }
        if (!het.empty()) {
            segment(het);
            size_t cursor = begin;
            for (const Segment& s : segmentList) {
                const uint32_t lo = het[static_cast<size_t>(s.start)].position;
                const uint32_t hi = het[static_cast<size_t>(s.end) - 1].position;
                while (cursor < end && records[cursor].position < lo) ++cursor;
                std::vector<PileupRecord> take;
                while (cursor < end && records[cursor].position <= hi) take.push_back(records[cursor++]);
                if (!take.empty()) segments.push_back(std::move(take));
            }
        }
        begin = end;
    }
}

// ---- the fitter ------------------------------------------------------------

ContaminationModel::Contamination::Contamination(std::vector<PileupRecord> input) : records(std::move(input))
{
    // 64-bit sums: deep panels pass 2^31 reads.
    int64_t other = 0, depth = 0;
    for (const PileupRecord& r : records) {
        other += r.other_alt_count;
        depth += r.depth;
    }
    // Other alleles show only two of the three possible wrong bases, hence the factor 1.5: 20 such
    // bases in a depth of 10000 give 0.003. Without records this is 0 / 0, and fit() and
    // estimate() return before using it.
    errorRate = 1.5 * static_cast<double>(other) / static_cast<double>(depth);
}

void ContaminationModel::Contamination::genotypeLikelihoods(const PileupRecord& r, double c, double m,
                                                            double out[4]) const
{
    // Each entry is a genotype prior from the population frequency times a binomial for the
    // alternate count, whose chance mixes the sample (1 - c) with foreign reads (c * f). For f =
    // 0.2 the priors are 0.64, 0.16, 0.16 and 0.04. With c = 0.1 and m = 0.4 the two heterozygous
    // cases, alternate allele on the minor or the major side, expect 0.38 and 0.56.
    const double f = r.allele_frequency, e = errorRate;
    const int n = r.ref_count + r.alt_count, k = r.alt_count;
    const double het = std::log10(1 - f) + std::log10(f);
    out[kHomRef] = pow10(2 * std::log10(1 - f) + log10Binomial(n, k, e / 3 * (1 - c) + f * c));
    out[kHetM] = pow10(het + log10Binomial(n, k, (1 - c) * m + c * f));
    out[kHetOneMinusM] = pow10(het + log10Binomial(n, k, (1 - c) * (1 - m) + c * f));
    out[kHomAlt] = pow10(2 * std::log10(f) + log10Binomial(n, k, c * f + (1 - c) * (1 - e)));
}

double ContaminationModel::Contamination::genotypePosterior(const PileupRecord& r, int genotype, double c,
                                                            double m) const
{
    double l[4];
    genotypeLikelihoods(r, c, m, l);
    return l[genotype] / (l[0] + l[1] + l[2] + l[3]);
}

double ContaminationModel::Contamination::segmentLogLikelihood(const std::vector<PileupRecord>& segment, double c,
                                                               double m) const
{
    double sum = 0;
    double l[4];
    for (const PileupRecord& r : segment) {
        genotypeLikelihoods(r, c, m, l);
        // The genotype is unknown, so all four cases are summed before the logarithm is taken.
        sum += std::log(l[0] + l[1] + l[2] + l[3]);
    }
    return sum;
}

double ContaminationModel::Contamination::contaminationLogLikelihood(double c, const std::vector<size_t>& chosen) const
{
    double sum = 0;
    for (size_t j : chosen) sum += segmentLogLikelihood(segmentation.segments[j], c, minorAlleleFractions[j]);
    return sum;
}

void ContaminationModel::Contamination::fit()
{
    if (records.empty()) return;
    segmentation.segmentRecords(records);
    minorAlleleFractions.resize(segmentation.segments.size(), 0.5);
    const BrentOptimizer fractionOptimizer(30, 0.01, 0.01);
    for (int32_t round = 0; round < numIterations; ++round) {
        for (size_t j = 0; j < segmentation.segments.size(); ++j) {
            const std::vector<PileupRecord>& seg = segmentation.segments[j];
            const double c = contamination;
            // Contamination is held at the previous round's value while each segment is fitted by
            // itself; fitContamination() then reads the new fractions.
            minorAlleleFractions[j] =
                fractionOptimizer.optimize([&](double m) { return segmentLogLikelihood(seg, c, m); }, false, 0.1, 0.5,
                                           0.4)
                    .first;
        }
        contamination = fitContamination();
    }
}

double ContaminationModel::Contamination::fitContamination() const
{
    std::vector<double> sorted = minorAlleleFractions;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const double quarter = static_cast<double>(sorted.size()) / 4;
    // Lowers the threshold until more than a quarter of the segments lie above it, to use the best
    // balanced ones. Of 8 segments, 3 must pass: with fractions 0.48, 0.47, 0.39, 0.38 and the
    // rest lower, 0.4 lets through two, and 0.36 is taken with four.
    double t = 0.4;
    while (t >= 0) {
        const auto above = std::count_if(sorted.begin(), sorted.end(), [t](double m) { return m > t; });
        if (static_cast<double>(above) > quarter) break;
        t -= 0.04;
    }
    std::vector<size_t> chosen;
    for (size_t j = 0; j < minorAlleleFractions.size(); ++j)
        if (minorAlleleFractions[j] > t) chosen.push_back(j);

    auto objective = [&](double c) { return contaminationLogLikelihood(c, chosen); };
    std::pair<double, double> best(0.02, objective(0.02));
    const BrentOptimizer optimizer(20, 0.0001, 0.0001);
    // The curve can have several local peaks, so the search is repeated from each start, and the
    // best result replaces the fixed 0.02 only if it scores at least as well.
    for (double s : startContaminations) {
        const std::pair<double, double> r = optimizer.optimize(objective, false, 0, 0.5, s);
        if (r.second >= best.second) best = r;
    }
    return best.first;
}

std::vector<std::vector<size_t>> ContaminationModel::Contamination::genotypeSites(int genotype, double x) const
{
    std::vector<std::vector<size_t>> out;
    for (size_t j = 0; j < segmentation.segments.size(); ++j) {
        // A skipped segment still gets an empty list, because matchSites() uses the index of the
        // list as the segment's index.
        out.emplace_back();
        if (!(minorAlleleFractions[j] > x)) continue;
        const std::vector<PileupRecord>& seg = segmentation.segments[j];
        for (size_t i = 0; i < seg.size(); ++i)
            if (genotypePosterior(seg[i], genotype, contamination, minorAlleleFractions[j]) > 0.5) out.back().push_back(i);
    }
    return out;
}

std::vector<size_t> ContaminationModel::Contamination::matchSites(const std::vector<std::vector<size_t>>& selection,
                                                                  const Contamination& t) const
{
    // Returns ascending indices into t.records for the selected positions that occur there too.
    // cursor never goes back, so both sides need the same contig order, and a record is matched at
    // most once.
    std::vector<size_t> out;
    const std::vector<PileupRecord>& tr = t.records;
    size_t cursor = 0;
    for (size_t j = 0; j < selection.size(); ++j) {
        if (selection[j].empty()) continue;
        if (cursor >= tr.size()) break;
        const std::vector<PileupRecord>& seg = segmentation.segments[j];
        const char* contig = seg.front().contig;
        while (cursor < tr.size() && std::strcmp(tr[cursor].contig, contig) != 0) ++cursor;
        if (cursor >= tr.size()) break;
        for (size_t i : selection[j]) {
            const uint32_t b = seg[i].position;
            while (cursor < tr.size() && tr[cursor].position < b) ++cursor;
            if (cursor >= tr.size()) break;
            if (tr[cursor].position == b) {
                out.push_back(cursor);
                ++cursor;
                if (cursor >= tr.size()) break;
            }
        }
    }
    return out;
}

void ContaminationModel::Contamination::estimate(const Contamination& t)
{
    if (t.records.empty() || records.empty()) return;
    enum Mode { kAlt, kRef };
    error = 1;
    double c = 0;
    std::vector<size_t> sites;
    std::vector<double> fractions;
    for (double x = 0.4; x >= 0; x -= 0.04) {
        Mode mode = kRef;
        sites.clear();
        // High thresholds use homozygous alternate sites, where reference reads hint at foreign
        // DNA, and the next step homozygous reference sites, where alternate reads do. The lowest
        // steps do without genotypes and take sites of low alternate fraction from t itself.
        if (x > 0.25) {
            sites = matchSites(genotypeSites(kHomAlt, x), t);
            mode = kAlt;
        } else if (x > 0.2) {
            sites = matchSites(genotypeSites(kHomRef, x), t);
        } else {
            std::vector<size_t> low;
            fractions.clear();
            for (size_t i = 0; i < t.records.size(); ++i) {
                const double f = altFraction(t.records[i]);
                if (f < 0.15) {
                    low.push_back(i);
                    fractions.push_back(f);
                }
            }
            if (low.empty()) continue;
            std::vector<double> sorted = fractions;
            std::sort(sorted.begin(), sorted.end());
            const size_t n = sorted.size();
            const auto rank = std::min(n - 1, static_cast<size_t>(0.9 * static_cast<double>(n)));
            const double q = std::max(sorted[rank], 0.1);
            for (size_t k = 0; k < low.size(); ++k)
                if (fractions[k] <= q) sites.push_back(low[k]);
        }
        if (sites.empty()) {
            error = 1;
            c = 0;
            continue;
        }
        int64_t depthTotal = 0, k = 0;
        double w = 0;
        for (size_t i : sites) {
            const PileupRecord& r = t.records[i];
            depthTotal += r.depth;
            k += mode == kAlt ? r.ref_count : r.alt_count;
            w += r.depth * (mode == kAlt ? 1 - r.allele_frequency : r.allele_frequency);
        }
        // Reads expected from sequencing errors are taken off first, one third of the error rate
        // for the one base in question. With depth 10000, errorRate 0.003, k = 110 and w = 2000, e
        // is 10 and c is 100 / 2000 = 0.05.
        const auto e = static_cast<int64_t>(std::llround(static_cast<double>(depthTotal) * t.errorRate / 3));
        c = static_cast<double>(std::max<int64_t>(k - e, 0)) / w;
        double v = 0;
        for (size_t i : sites) {
            const PileupRecord& r = t.records[i];
            const double a = mode == kAlt ? r.allele_frequency : 1 - r.allele_frequency;
            const double d = r.depth;
            v += (c * a * d + 1 - c) * (c * (1 - a) * d);
        }
        error = std::sqrt(v) / w;
        // Stops at the first threshold with a small enough error, below 0.011 for c = 0.05. If
        // none qualifies, the values of the last step stand.
        if (error < 0.2 * c + 0.001) break;
    }
    // Assigned only after the loop, since genotypeSites() reads the fitted contamination at each
    // step.
    contamination = c;
}
